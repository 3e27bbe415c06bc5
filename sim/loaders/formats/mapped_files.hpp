// The files that are mapped rather than read: a file that another program
// shortens while it is mapped takes its pages away, and reading them raises
// SIGBUS. Such a read ends the process with one line naming the file and
// the reason, and exit 1, instead of a crash; any other SIGBUS keeps its
// default action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Records a mapping of `path` (at most a few dozen at once; beyond that a
// mapping is simply not named) and installs the handler on first use.
void note_mapped_file(const uint8_t *start, size_t size, const std::string &path);
// Forgets it, before it is unmapped.
void forget_mapped_file(const uint8_t *start);

}  // namespace sim
