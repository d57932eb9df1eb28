# The daemon's fuzz targets (tests/fuzz/fuzz.cmake), each with its seed
# corpus under data/fuzz_<name>/. A server that reads requests adds its
# target here: tempod_fuzz_target(<name> SOURCE ... CORPUS ... LIBS tempod_core ntp).
set(dir ${CMAKE_CURRENT_LIST_DIR})
tempod_fuzz_target(receive SOURCE ${dir}/fuzz_receive.cpp CORPUS ${dir}/data/fuzz_receive
                   LIBS tempod_core ntp)
tempod_fuzz_target(leapfile SOURCE ${dir}/fuzz_leapfile.cpp CORPUS ${dir}/data/fuzz_leapfile
                   LIBS tempod_core ntp)
tempod_fuzz_target(driftfile SOURCE ${dir}/fuzz_driftfile.cpp CORPUS ${dir}/data/fuzz_driftfile
                   LIBS tempod_core ntp)
tempod_fuzz_target(rules SOURCE ${dir}/fuzz_rules.cpp CORPUS ${dir}/data/fuzz_rules
                   LIBS tempod_core ntp)
