# tempod_fuzz_replay(<target> <source> <corpus dir> <test>): a fuzz target
# over tempod_core. Built by clang it is a libFuzzer target; otherwise it
# replays the files named on its command line (tests/support/fuzz_replay.h),
# and <test> replays the committed corpus.
function(tempod_fuzz_replay target source corpus test)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE tempod_core ntp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_compile_definitions(${target} PRIVATE FUZZ_REPLAY_MAIN)
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${corpus}/*)
  add_test(NAME ${test} COMMAND ${TEMPOD_SAFE_RUN} $<TARGET_FILE:${target}> ${files})
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
endfunction()
