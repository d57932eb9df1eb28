# Autokey's fuzz target over received certificates, with its committed
# corpus replayed as a CTest.
tempod_fuzz_target(fuzz_autokey_cert ${CMAKE_CURRENT_LIST_DIR}/fuzz_autokey_cert.cpp
                   AutokeyCertFuzzCorpusReplay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_autokey_cert
                   tempod_core ntp)
