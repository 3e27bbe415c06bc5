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
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

bool parse_u32(const std::string &text, uint32_t &out) {
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9'))
    return false;
  try {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 0);
    if (used != text.size() || value > 0xFFFFFFFFull)
      return false;
    out = static_cast<uint32_t>(value);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace sim::app
