// Where the tests find the source tree (fixtures) and the build tree (programs).
#pragma once
#include <string>

namespace testsupport {
std::string source_path(const std::string &rel);  // TEMPOD_SOURCE_DIR/rel
std::string binary_path(const std::string &rel);  // TEMPOD_BINARY_DIR/rel
}
