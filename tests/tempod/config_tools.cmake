# Configuration test tools: the parse-and-save driver, and the fuzz target
# over remote configuration text (tests/fuzz/fuzz.cmake) with its committed
# corpus.
add_executable(config_driver ${CMAKE_CURRENT_LIST_DIR}/config_driver.cpp)
target_link_libraries(config_driver PRIVATE tempod_core ntp)

tempod_fuzz_target(config_remote SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_remote.cpp
                   CORPUS ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_config LIBS tempod_core ntp)
add_test(NAME ConfigDriverGolden
         COMMAND ${TEMPOD_SAFE_RUN} sh -c "\"$1\" \"$2\" | cmp - \"$3\"" sh
                 $<TARGET_FILE:config_driver>
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.conf
                 ${CMAKE_CURRENT_LIST_DIR}/data/config/golden.saved)
set_tests_properties(ConfigDriverGolden PROPERTIES
                     FIXTURES_REQUIRED clockguard LABELS unit TIMEOUT 300)
