# The fuzz target over oneset's reply checks, with its committed corpus
# replayed as a CTest (libFuzzer under clang).
tempod_fuzz_target(fuzz_oneset_receive ${CMAKE_CURRENT_LIST_DIR}/fuzz_receive.cpp
                   oneset_fuzz_corpus_replay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz oneset_core ntp)
set_tests_properties(oneset_fuzz_corpus_replay PROPERTIES LABELS "unit;oneset")
