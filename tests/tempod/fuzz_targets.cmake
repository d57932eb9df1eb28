# The daemon's fuzz targets (tempod_fuzz_target, tests/CMakeLists.txt), each
# with its seed corpus under data/fuzz_<name>/ (valid inputs of each kind
# and every input that ever found a fault).
foreach(name receive leapfile driftfile rules)
  tempod_fuzz_target(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cpp fuzz_${name}_corpus
                     ${CMAKE_CURRENT_LIST_DIR}/data/fuzz_${name} tempod_core ntp test_support)
endforeach()
