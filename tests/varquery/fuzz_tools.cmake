# The fuzz target over mode 6 replies (datagrams through the transport's
# reassembly, then the item scanner and both printers), with its committed
# corpus replayed as a CTest.
add_executable(fuzz_mode6_reply ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode6_reply.cpp)
target_link_libraries(fuzz_mode6_reply PRIVATE varquery_core)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(fuzz_mode6_reply PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_mode6_reply PRIVATE -fsanitize=fuzzer)
else()
  target_compile_definitions(fuzz_mode6_reply PRIVATE MODE6_FUZZ_REPLAY_MAIN)
endif()

file(GLOB MODE6_FUZZ_CORPUS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode6/*)
add_test(NAME Mode6ReplyFuzzCorpusReplay
         COMMAND ${TEMPOD_SAFE_RUN} $<TARGET_FILE:fuzz_mode6_reply> ${MODE6_FUZZ_CORPUS})
set_tests_properties(Mode6ReplyFuzzCorpusReplay PROPERTIES
                     FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
