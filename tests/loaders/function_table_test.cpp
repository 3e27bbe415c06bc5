#include "function_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "text_segment.hpp"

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

}  // namespace
