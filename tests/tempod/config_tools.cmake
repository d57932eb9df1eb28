# Configuration test tools: the parse-and-save driver, and the fuzz target
# over remote configuration text with its committed corpus as a CTest.
add_executable(config_driver ${CMAKE_CURRENT_LIST_DIR}/config_driver.cpp)
target_link_libraries(config_driver PRIVATE tempod_core ntp)

add_executable(fuzz_config_remote ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_remote.cpp)
target_link_libraries(fuzz_config_remote PRIVATE tempod_core ntp)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(fuzz_config_remote PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_config_remote PRIVATE -fsanitize=fuzzer)
else()
  target_compile_definitions(fuzz_config_remote PRIVATE CONFIG_FUZZ_REPLAY_MAIN)
endif()

file(GLOB CONFIG_FUZZ_CORPUS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_config/*)
add_test(NAME ConfigFuzzCorpusReplay
         COMMAND ${TEMPOD_SAFE_RUN} $<TARGET_FILE:fuzz_config_remote> ${CONFIG_FUZZ_CORPUS})
add_test(NAME ConfigDriverGolden
         COMMAND ${TEMPOD_SAFE_RUN} sh -c "\"$1\" \"$2\" | cmp - \"$3\"" sh
                 $<TARGET_FILE:config_driver>
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.conf
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.saved)
set_tests_properties(ConfigFuzzCorpusReplay ConfigDriverGolden PROPERTIES
                     FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
