# Autokey's fuzz target over received certificates, with its committed
# corpus replayed as a CTest.
tempod_fuzz_target(fuzz_autokey_cert ${CMAKE_CURRENT_LIST_DIR}/fuzz_autokey_cert.cpp
                   AutokeyCertFuzzCorpusReplay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_autokey_cert
                   tempod_core ntp)

# ... and over identity requests and responses, on the committed keys of
# tests/tempod/data/autokey/ident.
tempod_fuzz_target(fuzz_autokey_ident ${CMAKE_CURRENT_LIST_DIR}/fuzz_autokey_ident.cpp
                   AutokeyIdentityFuzzCorpusReplay
                   ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_autokey_ident tempod_core ntp)
target_compile_definitions(fuzz_autokey_ident PRIVATE TEMPOD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
