// Colours in the database's pages: every address keeps its own, however many
// distinct ones a page holds, and a page goes with its last colour.
#include "database.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr ea_t page_start = 0x10000;
constexpr ea_t page_size = 0x1000;

struct Painting {
  const char *name;
  size_t distinct;  // colours in one page, one address each, then again
};

TEST(DatabaseColors, EveryAddressKeepsItsColour) {
  const Painting paintings[] = {
      {"one colour", 1}, {"a full palette", 255}, {"past the palette", 256}, {"every address", 4096}};
  for (const Painting &p : paintings) {
    SCOPED_TRACE(p.name);
    sim::Database db;
    db.add_segment("code", page_start, 4 * page_size, true);
    std::map<ea_t, bgcolor_t> want;
    for (size_t i = 0; i < p.distinct; ++i) {
      const ea_t ea = page_start + static_cast<ea_t>(i * page_size / p.distinct);
      const auto color = static_cast<bgcolor_t>(0x100000 + i);
      db.set_color(ea, color);
      want[ea] = color;
    }
    // A second colour over the first at every other address.
    for (auto &[ea, color] : want)
      if (ea % 2 == 0)
        db.set_color(ea, color = color ^ 0xFF);
    EXPECT_EQ(db.colored_count(), want.size());
    for (const auto &[ea, color] : want)
      ASSERT_EQ(db.color(ea), color) << std::hex << ea;
    EXPECT_EQ(db.color(page_start + page_size), DEFAULT_COLOR);
    const std::vector<std::pair<ea_t, bgcolor_t>> all = db.colored();
    const std::map<ea_t, bgcolor_t> got(all.begin(), all.end());
    EXPECT_EQ(got, want);
    for (const auto &entry : want)
      db.set_color(entry.first, DEFAULT_COLOR);
    EXPECT_EQ(db.colored_count(), 0u);
    EXPECT_TRUE(db.colored().empty());
    EXPECT_EQ(db.state_bytes(), 0u) << "the page outlived its last colour";
  }
}

// A painted page costs about a byte per address, not four.
TEST(DatabaseColors, OneColourCostsAByteAnAddress) {
  sim::Database db;
  db.add_segment("code", page_start, 16 * page_size, true);
  for (ea_t ea = page_start; ea < page_start + 16 * page_size; ++ea)
    db.set_color(ea, 0xc0ffff);
  EXPECT_LT(db.state_bytes(), 16 * page_size * 3 / 2);
}

}  // namespace
