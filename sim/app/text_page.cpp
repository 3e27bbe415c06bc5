/*
 * Gathers small pieces of text into large writes, and lets several threads make parts of one
 * output that still come out in order. TextPage collects text in a string, while HeldBuffer does
 * so behind a std::ostream and passes it on through hand_on. write_in_parts gives each part a page
 * and keeps finished ones in a ring until their turn.
 */
#include "text_page.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "worker_threads.hpp"

namespace sim::app {

TextPage::TextPage(std::ostream &out) : out_(&out) { text_.reserve(page_bytes + 4096); }

void TextPage::address(uint32_t ea) {
  char text[10] = {'0', 'x'};
  for (int i = 9; i >= 2; --i, ea >>= 4)
    text[i] = "0123456789abcdef"[ea & 0xF];
  text_.append(text, sizeof text);
}

void TextPage::digits(bool negative, uint64_t n, size_t width) {
  // Filled from the right; 21 characters hold a sign and the 20 digits of the largest uint64_t.
  // The do loop gives 0 its one digit.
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

HeldBuffer::int_type HeldBuffer::overflow(int_type c) {
  // Leaves the buffer empty, which makes room for c below.
  drain();
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize HeldBuffer::xsputn(const char *text, std::streamsize count) {
  if (count < static_cast<std::streamsize>(held_.size() / 4))
    return std::streambuf::xsputn(text, count);
  // What was held goes out first, or the large piece would overtake it.
  drain();
  hand_on(text, static_cast<size_t>(count));
  return count;
}

void HeldBuffer::drain() {
  if (pptr() > pbase())
    hand_on(pbase(), static_cast<size_t>(pptr() - pbase()));
  empty();
}

void write_in_parts(std::ostream &out, size_t parts, unsigned threads,
                    const std::function<void(size_t k, TextPage &page)> &make) {
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(parts, 1)));
  const size_t window = 2 * size_t{threads};
  std::vector<std::optional<std::string>> made(window);
  // Parts written, their storage for the next: a thread's heap keeps what
  // it freed, so a part grown anew each time would leave a part's worth
  // behind on every thread.
  std::vector<std::string> spare;
  std::mutex turn;
  std::condition_variable room;
  size_t written = 0;
  bool writing = false, failed = false;
  std::atomic<size_t> next{0};
  run_on_threads(threads, [&](unsigned) {
    try {
      for (size_t k; (k = next.fetch_add(1)) < parts;) {
        std::string storage;
        {
          std::unique_lock<std::mutex> lock(turn);
          // Keeps k % window free of collisions: with 2 threads the window is 4, so part 4 waits
          // until part 0 has been written and slot 0 is empty.
          room.wait(lock, [&] { return failed || k < written + window; });
          if (failed)
            return;
          if (!spare.empty()) {
            storage = std::move(spare.back());
            spare.pop_back();
          }
        }
        TextPage part(std::move(storage));
        make(k, part);
        std::unique_lock<std::mutex> lock(turn);
        made[k % window] = part.take();
        // A part that is not next, or that finishes during another thread's write, is left in its
        // slot; the writing thread looks at the slots again under the lock after each write.
        if (k != written || writing)
          continue;
        writing = true;
        while (made[written % window]) {
          std::string text = std::move(*made[written % window]);
          made[written % window].reset();
          // Others can store their parts during the write, while writing keeps them off the
          // stream.
          lock.unlock();
          out.write(text.data(), static_cast<std::streamsize>(text.size()));
          lock.lock();
          spare.push_back(std::move(text));
          ++written;
          room.notify_all();
        }
        writing = false;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(turn);
      // Wakes the threads waiting for room, which would otherwise wait for a part that is not
      // coming.
      failed = true;
      room.notify_all();
      throw;
    }
  });
}

int BlockBuffer::sync() {
  drain();
  to_.flush();
  return to_ ? 0 : -1;
}

}  // namespace sim::app
