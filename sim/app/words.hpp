// The words of one line of a fixture or an event script.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::app {

// The blank-separated words of line, up to a '#' that starts a comment.
std::vector<std::string> split_words(const std::string &line);

// Calls visit with the number (from 1) and the words of every line of text
// that has any, until visit answers false; answers whether it got through.
// A line ends at "\n", "\r\n" or a lone "\r".
bool for_each_line(
    const std::string &text,
    const std::function<bool(int number, const std::vector<std::string> &words)> &visit);

// A number of 32 bits, decimal or with a 0x prefix (anything C's strtoul base 0
// takes), starting with a digit: names and signs are not numbers.
bool parse_u32(const std::string &text, uint32_t &out);

}  // namespace sim::app
