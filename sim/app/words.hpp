// The words of one line of a fixture or an event script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::app {

// The blank-separated words of line, up to a '#' that starts a comment.
std::vector<std::string> split_words(const std::string &line);

// A number of 32 bits, decimal or with a 0x prefix (anything C's strtoul base 0
// takes), starting with a digit: names and signs are not numbers.
bool parse_u32(const std::string &text, uint32_t &out);

}  // namespace sim::app
