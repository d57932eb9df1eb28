# Configuration test tools: the parse-and-save driver, and the fuzz target
# over remote configuration text with its committed corpus as a CTest.
add_executable(config_driver ${CMAKE_CURRENT_LIST_DIR}/config_driver.cpp)
target_link_libraries(config_driver PRIVATE tempod_core ntp)

tempod_fuzz_target(fuzz_config_remote ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_remote.cpp
                   ConfigFuzzCorpusReplay ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_config
                   tempod_core ntp)
add_test(NAME ConfigDriverGolden
         COMMAND ${TEMPOD_SAFE_RUN} sh -c "\"$1\" \"$2\" | cmp - \"$3\"" sh
                 $<TARGET_FILE:config_driver>
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.conf
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.saved)
set_tests_properties(ConfigDriverGolden PROPERTIES
                     FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
