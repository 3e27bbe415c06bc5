#include "utf8_text.hpp"

namespace sim::view {

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// The length of the well-formed sequence that starts at text[at], or 0 with
// `taken` set to the bytes of its maximal subpart (at least 1).
size_t sequence_at(std::string_view text, size_t at, size_t &taken) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  taken = 1;
  if (lead < 0x80)
    return 1;
  // The second byte's range narrows after some leads: that is what keeps out
  // overlong forms, surrogates and code points past U+10FFFF.
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size())
      return 0;
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
      return 0;
    taken = i + 1;
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  if (is_ascii(text))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t at = 0; at < text.size();) {
    size_t taken = 0;
    const size_t length = sequence_at(text, at, taken);
    if (length == 0) {
      out += replacement;
      at += taken;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF")
      out += replacement;
    else
      out += sequence;
    at += length;
  }
  return out;
}

std::string terminal_text(std::string_view text) {
  bool printable_ascii = true;
  for (char c : text)
    printable_ascii = printable_ascii && c >= 0x20 && c < 0x7F;
  if (printable_ascii)
    return std::string(text);
  const std::string valid = valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 8);
  for (size_t at = 0; at < valid.size(); ++at) {
    const auto c = static_cast<unsigned char>(valid[at]);
    if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c == 0x7F) {
      out += "^?";
    } else if (c == 0xC2 && at + 1 < valid.size() &&
               static_cast<unsigned char>(valid[at + 1]) < 0xA0) {
      // U+0080 to U+009F: in well-formed text 0xC2 leads them and its
      // continuation byte is 0x80 to 0xBF.
      out += "M-^";
      out += static_cast<char>(static_cast<unsigned char>(valid[at + 1]) - 0x80 + 0x40);
      ++at;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace sim::view
