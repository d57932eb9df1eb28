# The fuzz target of the mode 7 request handler, with its committed corpus
# replayed as a CTest (libFuzzer under clang).
add_executable(fuzz_mode7 ${CMAKE_CURRENT_LIST_DIR}/fuzz_mode7.cpp)
target_link_libraries(fuzz_mode7 PRIVATE tempod_core ntp)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(fuzz_mode7 PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_mode7 PRIVATE -fsanitize=fuzzer)
else()
  target_compile_definitions(fuzz_mode7 PRIVATE MODE7_FUZZ_REPLAY_MAIN)
endif()

file(GLOB MODE7_FUZZ_CORPUS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_mode7/*)
add_test(NAME mode7_fuzz_corpus_replay
         COMMAND ${TEMPOD_SAFE_RUN} $<TARGET_FILE:fuzz_mode7> ${MODE7_FUZZ_CORPUS})
set_tests_properties(mode7_fuzz_corpus_replay PROPERTIES
                     FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
