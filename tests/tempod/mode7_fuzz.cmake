# The fuzz target of the mode 7 request handler, with its committed corpus
# replayed as a CTest (libFuzzer under clang).
tempod_fuzz_target(fuzz_mode7 ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode7.cpp
                   mode7_fuzz_corpus_replay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode7
                   tempod_core ntp)
