#include "function_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "text_segment.hpp"
#include "worker_threads.hpp"

namespace {

// A 64-bit ELF image of 0x1000 bytes of code with a symbol at [0x1100, 0x1200).
struct table_image {
  laid_image laid{64, 0, {}, {symbol_at("f", 0x1100, 0x1200)}};
  table_image() {
    laid.image.format = "ELF";
    laid.laid.code.resize(0x1000, 0xC3);
    laid.image.segments = {text_at_0x1000(laid.laid.code)};
  }
};

TEST(FunctionTable, AFrameRecordAddsAFunctionOutsideEveryExactOne) {
  struct case_t {
    const char *what;
    uint32_t start, end;
    bool added;
  };
  // In order, each on the table the rows above it left.
  const case_t cases[] = {
      {"at a symbol's start", 0x1100, 0x1180, false},
      {"inside a symbol's extent", 0x1150, 0x1180, false},
      {"at the symbol's end", 0x1200, 0x1240, true},
      {"inside a record added before", 0x1210, 0x1220, false},
      {"before every function", 0x1000, 0x1010, true},
      {"between two", 0x1300, 0x1310, true},
  };
  const table_image laid;
  sim::FunctionTable table(laid.laid.image);
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(table.add_extent(c.start, c.end), c.added);
  }
  EXPECT_EQ(table.find(0x1100)->end, 0x1200u);  // a symbol keeps its own extent
  const std::vector<uint32_t> starts{0x1000, 0x1100, 0x1200, 0x1300};
  EXPECT_EQ(table.starts(), starts);
}

TEST(FunctionTable, AFrameRecordGivesAnOpenFunctionItsExtent) {
  const table_image laid;
  sim::FunctionTable table(laid.laid.image);
  ASSERT_TRUE(table.add(0x1400, sim::Name("g"), sim::FunctionSource::code_address));
  EXPECT_FALSE(table.inside_exact(0x1410));
  EXPECT_FALSE(table.add_extent(0x1400, 0x1420));
  EXPECT_EQ(table.find(0x1400)->end, 0x1420u);
  EXPECT_TRUE(table.inside_exact(0x1410));
  EXPECT_FALSE(table.add_extent(0x1410, 0x1418));
}

// The table is walked in pieces of the address space on several threads:
// with the functions bunched at both ends and none between, some pieces are
// empty and the others uneven, and still every function comes once, in
// order, with its name.
TEST(FunctionTable, FinishGivesEveryFunctionOnceInOrder) {
  constexpr uint32_t per_bunch = 10000, size = 4;
  sim::Image image;
  image.bitness = 64;
  for (const uint32_t base : {0x1000u, 0xF0000000u})
    for (uint32_t i = 0; i < per_bunch; ++i) {
      sim::ImageFunction symbol;
      symbol.name = "f" + std::to_string(image.functions.size());
      symbol.start = base + i * size;
      symbol.end = symbol.start + size;
      image.functions.push_back(symbol);
    }
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    sim::set_thread_count(threads);
    std::vector<sim::ImageFunction> symbols = image.functions;
    sim::FunctionTable table(image);
    const uint32_t found = 0x80000000u, last = 0xF0000000u + per_bunch * size;
    ASSERT_TRUE(table.add(found, "", sim::FunctionSource::call));
    ASSERT_TRUE(table.add(last, "", sim::FunctionSource::call));
    const std::vector<sim::ImageFunction> functions = table.finish(symbols);
    ASSERT_EQ(functions.size(), 2 * per_bunch + 2);
    size_t symbol = 0;
    for (size_t i = 0; i < functions.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(functions[i - 1].start, functions[i].start) << i;
      }
      const uint32_t start = functions[i].start;
      if (start == found || start == last) {
        EXPECT_EQ(functions[i].name, sim::unnamed_function(start));
        continue;
      }
      ASSERT_LT(symbol, image.functions.size());
      EXPECT_EQ(start, image.functions[symbol].start) << i;
      EXPECT_EQ(functions[i].name, image.functions[symbol].name) << i;
      ++symbol;
    }
    EXPECT_EQ(symbol, image.functions.size());
  }
  sim::set_thread_count(0);
}

}  // namespace
