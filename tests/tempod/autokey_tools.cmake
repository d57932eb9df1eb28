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

# ... and over received extension fields and the server's answers without
# association (the same keys).
tempod_fuzz_target(fuzz_autokey_exchange ${CMAKE_CURRENT_LIST_DIR}/fuzz_autokey_exchange.cpp
                   AutokeyExchangeFuzzCorpusReplay
                   ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_autokey_exchange tempod_core ntp)
target_include_directories(fuzz_autokey_exchange PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(fuzz_autokey_exchange PRIVATE TEMPOD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
