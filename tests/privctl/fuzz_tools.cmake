# The fuzz target over mode 7 responses (datagrams through the transport's
# reassembly, then the record readers and the interface list), with its
# committed corpus replayed as a CTest.
tempod_fuzz_target(fuzz_mode7_reply ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode7_reply.cpp
                   privctl_reply_fuzz_corpus_replay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode7
                   privctl_core)
