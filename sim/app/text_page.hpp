// Text for standard output made in large pieces: `loops` writes tens of
// thousands of table rows, or hundreds of megabytes of --json, each of dozens
// of small pieces; one allocation or one stdio call per piece is most of the
// time it takes to print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Kept whole too, in room's storage, whatever room held dropped: a page
  // made again and again need not grow again each time.
  explicit TextPage(std::string room) : text_(std::move(room)) { text_.clear(); }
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

// A stream buffer that holds what a stream is given, so many bytes at a
// time, and hands it on when full, when drained, and before a large piece,
// which goes on straight. Each kind drains in its destructor: hand_on is its.
class HeldBuffer : public std::streambuf {
 public:
  HeldBuffer(const HeldBuffer &) = delete;
  HeldBuffer &operator=(const HeldBuffer &) = delete;

 protected:
  explicit HeldBuffer(size_t bytes) : held_(bytes) { empty(); }
  virtual void hand_on(const char *text, size_t size) = 0;
  void drain();
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *text, std::streamsize count) override;

 private:
  void empty() { setp(held_.data(), held_.data() + held_.size()); }

  std::vector<char> held_;
};

// What a stream is given, added to `page` when the stream is flushed (and at
// the latest when the buffer goes): for what writes to a std::ostream while
// the rest of its text goes to the page straight. Flush the stream before
// writing to the page.
class PageBuffer : public HeldBuffer {
 public:
  // A stream writes a number a character at a time: held, not a call each.
  explicit PageBuffer(TextPage &page) : HeldBuffer(1024), page_(page) {}
  ~PageBuffer() override { drain(); }

 protected:
  void hand_on(const char *text, size_t size) override { page_ << std::string_view(text, size); }
  int sync() override {
    drain();
    return 0;
  }

 private:
  TextPage &page_;
};

// Text made in `parts` parts, make(k, page) making part k into a page of its
// own, on up to `threads` threads (fewer when they cannot start), and written
// to out in the parts' order, each as soon as those before it are, by the
// thread that made the last of them: at most two parts a thread are held at
// once, and their storage is made again into later parts. What a make
// throws is rethrown, once every thread has stopped.
void write_in_parts(std::ostream &out, size_t parts, unsigned threads,
                    const std::function<void(size_t k, TextPage &page)> &make);

// A stream buffer that gathers what a stream is given and hands it on to
// `to` a mebibyte at a time; a large piece goes straight on. Failures reach
// `to` as they would without it.
class BlockBuffer : public HeldBuffer {
 public:
  explicit BlockBuffer(std::ostream &to) : HeldBuffer(size_t{1} << 20), to_(to) {}
  ~BlockBuffer() override { drain(); }

 protected:
  void hand_on(const char *text, size_t size) override {
    to_.write(text, static_cast<std::streamsize>(size));
  }
  int sync() override;

 private:
  std::ostream &to_;
};

}  // namespace sim::app
