// The content hash that tells a binary from another across paths, runs and
// machines.
#pragma once

#include <string>

namespace sim::survey {

// SHA-256 of the file's bytes as 64 lower-case hex digits; empty with a
// reason in error when it cannot be read.
std::string file_sha256(const std::string &path, std::string &error);

}  // namespace sim::survey
