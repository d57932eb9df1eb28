/*
 * Joins a relative path to one of two base directories with a slash.
 */
#include "test_paths.h"

namespace testsupport {
std::string source_path(const std::string &rel) { return std::string(TEMPOD_SOURCE_DIR) + "/" + rel; }
std::string binary_path(const std::string &rel) { return std::string(TEMPOD_BINARY_DIR) + "/" + rel; }
}
