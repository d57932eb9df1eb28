# The common library's fuzz targets (tempod_fuzz_target, tests/CMakeLists.txt),
# each with its seed corpus under data/fuzz_<name>/.
tempod_fuzz_target(fuzz_keyfile ${CMAKE_CURRENT_LIST_DIR}/fuzz_keyfile.cpp fuzz_keyfile_corpus
                   ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_keyfile ntp test_support)
