// Text for standard output made in large pieces: `loops` writes tens of
// thousands of table rows, or hundreds of megabytes of --json, each of dozens
// of small pieces; one allocation or one stdio call per piece is most of the
// time it takes to print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim::app {

// A page of text that goes to `out` a mebibyte at a time, and what is left
// when it is flushed or destroyed; or, without `out`, kept whole for take().
class TextPage {
 public:
  explicit TextPage(std::ostream &out);
  TextPage() = default;
  ~TextPage() { flush(); }
  TextPage(const TextPage &) = delete;
  TextPage &operator=(const TextPage &) = delete;

  TextPage &operator<<(std::string_view piece) {
    text_.append(piece);
    return *this;
  }
  TextPage &operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  void spaces(size_t count) { text_.append(count, ' '); }
  // "0x0001a2b0": eight hex digits, as hex() writes an address.
  void address(uint32_t ea);
  // n in decimal, right-aligned in `width` columns (wider when it needs more),
  // as std::ostream and printf("%*u") write it.
  template <class Integer>
  void number(Integer n, size_t width = 0) {
    static_assert(std::is_integral_v<Integer>);
    if constexpr (std::is_signed_v<Integer>)
      digits(static_cast<int64_t>(n) < 0, absolute(static_cast<int64_t>(n)), width);
    else
      digits(false, static_cast<uint64_t>(n), width);
  }
  // A line's end: the page goes out once it is full.
  void end_line() {
    text_.push_back('\n');
    flush_if_full();
  }
  void flush_if_full() {
    if (out_ != nullptr && text_.size() >= page_bytes)
      flush();
  }
  void flush();
  // The text made since the last flush, the page left empty.
  std::string take() { return std::move(text_); }

 private:
  static constexpr size_t page_bytes = 1 << 20;
  static uint64_t absolute(int64_t n) {
    return n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  }
  void digits(bool negative, uint64_t n, size_t width);

  std::ostream *out_ = nullptr;
  std::string text_;
};

// A stream buffer that gathers what a stream is given and hands it on to
// `to` a mebibyte at a time; a large piece goes straight on. Failures reach
// `to` as they would without it.
class BlockBuffer : public std::streambuf {
 public:
  explicit BlockBuffer(std::ostream &to);
  ~BlockBuffer() override { drain(); }
  BlockBuffer(const BlockBuffer &) = delete;
  BlockBuffer &operator=(const BlockBuffer &) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *text, std::streamsize count) override;
  int sync() override;

 private:
  static constexpr size_t block_bytes = 1 << 20;
  void empty() { setp(block_.data(), block_.data() + block_.size()); }
  void drain();

  std::ostream &to_;
  std::vector<char> block_;
};

}  // namespace sim::app
