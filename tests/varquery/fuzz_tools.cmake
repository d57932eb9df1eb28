# The fuzz target over mode 6 replies (datagrams through the transport's
# reassembly, then the item scanner and both printers; reply texts through
# every operational command), with its committed corpus replayed as a CTest.
tempod_fuzz_target(fuzz_mode6_reply ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode6_reply.cpp
                   Mode6ReplyFuzzCorpusReplay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode6
                   varquery_core test_support)
