// Text made in large pieces must be the text the streams would have written:
// numbers as std::ostream and printf write them, addresses as hex() does,
// every piece in order across page and block ends, failures seen by the stream
// behind.
#include "text_page.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <string>

#include "kernel.hpp"

namespace sim::app {
namespace {

template <class Fill>
std::string paged(Fill fill) {
  std::ostringstream out;
  {
    TextPage page(out);
    fill(page);
  }
  return out.str();
}

TEST(TextPage, NumbersAndAddressesAsTheStreamsWriteThem) {
  struct Case {
    const char *name;
    std::string got, want;
  };
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  const int64_t low = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"zero", paged([](TextPage &p) { p.number(0u); }), "0"},
      {"largest unsigned", paged([&](TextPage &p) { p.number(big); }), std::to_string(big)},
      {"negative", paged([](TextPage &p) { p.number(-42); }), "-42"},
      {"lowest signed", paged([&](TextPage &p) { p.number(low); }), std::to_string(low)},
      {"right-aligned", paged([](TextPage &p) { p.number(7u, 4); }), "   7"},
      {"wider than its column", paged([](TextPage &p) { p.number(123456u, 4); }), "123456"},
      {"negative aligned", paged([](TextPage &p) { p.number(-5, 4); }), "  -5"},
      {"address", paged([](TextPage &p) { p.address(0x1a2b0); }), hex(0x1a2b0)},
      {"highest address", paged([](TextPage &p) { p.address(0xffffffffu); }), hex(0xffffffffu)},
      {"pieces in order",
       paged([](TextPage &p) {
         p << "a" << 'b';
         p.spaces(2);
         p.end_line();
         p << std::string("c");
       }),
       "ab  \nc"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
  for (unsigned width : {0u, 6u, 12u}) {
    char want[32];
    std::snprintf(want, sizeof want, "%*u", static_cast<int>(width), 98765u);
    EXPECT_EQ(paged([&](TextPage &p) { p.number(98765u, width); }), want) << width;
  }
}

// Lines of every length up to a few kilobytes, past several page ends: what
// arrives is what was given, whole and in order.
std::string many_lines() {
  std::string all;
  for (int i = 0; i < 3000; ++i)
    all += std::to_string(i) + std::string(static_cast<size_t>(i), 'x') + "\n";
  return all;
}

TEST(TextPage, EveryPieceArrivesInOrderAcrossPageEnds) {
  const std::string want = many_lines();
  std::ostringstream out;
  {
    TextPage page(out);
    size_t start = 0;
    for (size_t end = want.find('\n'); end != std::string::npos; end = want.find('\n', start)) {
      page << std::string_view(want).substr(start, end - start);
      page.end_line();
      start = end + 1;
    }
  }
  EXPECT_EQ(out.str(), want);
}

// Parts made on several threads, more of them than are held at once, some
// far larger than others: written whole, once each, in order; a part that
// cannot be made stops the rest, and what was written before it is in order.
TEST(WriteInParts, EveryPartOnceInOrderWhateverTheThreads) {
  const auto part_text = [](size_t k) {
    return "part " + std::to_string(k) + ": " + std::string(k % 7 == 0 ? 100000 : k, 'x') + "\n";
  };
  for (const size_t parts : {0, 1, 50})
    for (const unsigned threads : {1u, 2u, 8u}) {
      std::string want;
      for (size_t k = 0; k < parts; ++k)
        want += part_text(k);
      std::ostringstream out;
      write_in_parts(out, parts, threads,
                     [&](size_t k, TextPage &page) { page << part_text(k); });
      EXPECT_EQ(out.str(), want) << parts << " parts on " << threads << " threads";
      std::ostringstream cut;
      EXPECT_THROW(write_in_parts(cut, parts + 20, threads,
                                  [&](size_t k, TextPage &page) {
                                    if (k == 17)
                                      throw std::runtime_error("part 17");
                                    page << part_text(k);
                                  }),
                   std::runtime_error);
      std::string before;
      for (size_t k = 0; k < 17; ++k)
        before += part_text(k);
      EXPECT_EQ(before.compare(0, cut.str().size(), cut.str()), 0) << "written out of order";
    }
}

TEST(PageBuffer, AStreamWritesIntoThePageAsItWouldAnywhereOnceFlushed) {
  std::ostringstream want_stream;
  const auto fill = [](std::ostream &stream) {
    stream << "[" << 42 << ", " << -7L << ", " << 0xffffffffu << "]" << 'c';
    stream.put('!');
    stream << std::string(5000, 'z');
  };
  fill(want_stream);
  const std::string text = paged([&](TextPage &page) {
    page << "before ";
    PageBuffer buffer(page);
    std::ostream stream(&buffer);
    fill(stream);
    stream.flush();
    page << " between ";
    fill(stream);
    stream.flush();
    page << " after";
  });
  EXPECT_EQ(text, "before " + want_stream.str() + " between " + want_stream.str() + " after");
}

TEST(BlockBuffer, SmallAndLargePiecesInOrderAndFailuresSeenBehind) {
  const std::string want = many_lines();
  std::ostringstream behind;
  {
    BlockBuffer blocks(behind);
    std::ostream out(&blocks);
    // Characters, short pieces and one larger than a block, by turns.
    out << want.substr(0, 1000) << want[1000];
    out.write(want.data() + 1001, static_cast<std::streamsize>(want.size() - 1001 - 10));
    out << want.substr(want.size() - 10);
    out.flush();
    EXPECT_EQ(behind.str(), want);
  }
  EXPECT_EQ(behind.str(), want);

  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  {
    BlockBuffer blocks(failing);
    std::ostream out(&blocks);
    out << "lost";
    out.flush();
    EXPECT_FALSE(out.good());
  }
  EXPECT_TRUE(failing.bad());
}

}  // namespace
}  // namespace sim::app
