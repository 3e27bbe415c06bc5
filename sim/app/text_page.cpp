#include "text_page.hpp"

namespace sim::app {

TextPage::TextPage(std::ostream &out) : out_(&out) { text_.reserve(page_bytes + 4096); }

void TextPage::address(uint32_t ea) {
  char text[10] = {'0', 'x'};
  for (int i = 9; i >= 2; --i, ea >>= 4)
    text[i] = "0123456789abcdef"[ea & 0xF];
  text_.append(text, sizeof text);
}

void TextPage::digits(bool negative, uint64_t n, size_t width) {
  char text[21];
  size_t used = 0;
  do {
    text[sizeof text - ++used] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (negative)
    text[sizeof text - ++used] = '-';
  if (used < width)
    spaces(width - used);
  text_.append(text + sizeof text - used, used);
}

void TextPage::flush() {
  if (out_ == nullptr)
    return;
  if (!text_.empty())
    out_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
  text_.clear();
}

BlockBuffer::BlockBuffer(std::ostream &to) : to_(to), block_(block_bytes) { empty(); }

BlockBuffer::int_type BlockBuffer::overflow(int_type c) {
  drain();
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize BlockBuffer::xsputn(const char *text, std::streamsize count) {
  if (count < static_cast<std::streamsize>(block_bytes / 4))
    return std::streambuf::xsputn(text, count);
  drain();
  to_.write(text, count);
  return count;
}

int BlockBuffer::sync() {
  drain();
  to_.flush();
  return to_ ? 0 : -1;
}

void BlockBuffer::drain() {
  if (pptr() > pbase())
    to_.write(pbase(), pptr() - pbase());
  empty();
}

}  // namespace sim::app
