# The fuzz target of the mode 6 request handler, with its committed corpus
# replayed as a CTest (libFuzzer under clang).
tempod_fuzz_target(fuzz_mode6 ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode6.cpp
                   mode6_fuzz_corpus_replay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode6
                   tempod_core ntp)
