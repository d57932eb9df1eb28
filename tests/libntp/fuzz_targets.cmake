# The common library's fuzz targets (tests/fuzz/fuzz.cmake), each with its
# seed corpus under data/fuzz_<name>/.
tempod_fuzz_target(keyfile SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz_keyfile.cpp
                   CORPUS ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_keyfile LIBS ntp)
