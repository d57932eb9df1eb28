# Fuzz targets of the parsers of outside input.
#
# tempod_fuzz_target(<name> SOURCE <file> CORPUS <dir> [LIBS <libs...>])
#   The program fuzz_<name> from SOURCE, which defines
#   LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize), linked to
#   LIBS and the test support library. Configured with TEMPOD_FUZZ=ON
#   (clang) it is a libFuzzer program; otherwise its main replays the files
#   named on its command line (fuzz_replay_main.cpp). Either way the CTest
#   fuzz_<name>_corpus, a unit test, hands it every file of CORPUS (the seed
#   inputs and every input that ever found a fault), without CAP_SYS_TIME.
#   A campaign runs the libFuzzer program by hand on a copy of CORPUS.
#
# A module adds its target with one call, next to its tests (see
# tests/tempod/fuzz_targets.cmake).
function(tempod_fuzz_target name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  set(target fuzz_${name})
  if(TEMPOD_FUZZ)
    add_executable(${target} ${F_SOURCE})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_replay_main.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS} test_support)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  file(GLOB corpus CONFIGURE_DEPENDS ${F_CORPUS}/*)
  add_test(NAME ${target}_corpus COMMAND ${TEMPOD_SAFE_RUN} $<TARGET_FILE:${target}> ${corpus})
  set_tests_properties(${target}_corpus PROPERTIES
                       FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300
                       ENVIRONMENT "${TEMPOD_TEST_ENV}")
endfunction()
