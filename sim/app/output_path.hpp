// Whether a file the user names for output can be written, asked before any
// work is done, so that a long run never ends in "cannot be written".
#pragma once

#include <string>

namespace sim::app {

// Empty when path can be created or overwritten; else the reason it cannot:
// "no such directory /nonexistent/dir", "permission denied",
// "is a directory", "/x/y is no directory". Creates nothing.
std::string unwritable_reason(const std::string &path);

}  // namespace sim::app
