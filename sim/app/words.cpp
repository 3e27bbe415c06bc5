/*
 * Turns script text into numbered lines, lines into words and words into 32-bit numbers;
 * for_each_line runs split_words on each line, and nothing is kept between calls.
 */
#include "words.hpp"

namespace sim::app {

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == '#')
      break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty())
        words.push_back(std::move(word));
      // A moved-from string holds no particular value, so clear makes it empty for the next word.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

bool for_each_line(
    const std::string &text,
    const std::function<bool(int number, const std::vector<std::string> &words)> &visit) {
  int number = 0;
  for (size_t pos = 0; pos <= text.size();) {
    // A line ends at "\n", "\r\n" or a lone "\r": files from every system count alike.
    size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string::npos)
      stop = text.size();
    ++number;
    const std::vector<std::string> words = split_words(text.substr(pos, stop - pos));
    pos = stop + 1;
    // Steps over the "\n" of a "\r\n" pair, which would otherwise count as a line of its own.
    if (stop < text.size() && text[stop] == '\r' && pos < text.size() && text[pos] == '\n')
      ++pos;
    if (!words.empty() && !visit(number, words))
      return false;
  }
  return true;
}

bool parse_u32(const std::string &text, uint32_t &out) {
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9'))
    return false;
  try {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 0);
    // Base 0 reads a leading 0 as octal: "010" gives 8, while "08" stops after one character and
    // fails here. On failure out stays untouched.
    if (used != text.size() || value > 0xFFFFFFFFull)
      return false;
    out = static_cast<uint32_t>(value);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace sim::app
