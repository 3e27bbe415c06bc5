// Colours in the database's pages: every address keeps its own, however many
// distinct ones a page holds, and a page goes with its last colour. Items
// marked in any order keep their class at every address, across pages,
// segments and the gaps between them.
#include "database.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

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

struct Item {
  ea_t start, end;
  flags_t head;
};

// Items from one segment to another and back, so that each lookup may start
// from the wrong segment; each address then holds the class its last item
// gave it (the head's at the start, a tail's after), also outside every
// segment (kept aside, as a fixture's are), and the others none.
TEST(DatabaseFlags, ItemsKeepTheirClassAcrossPagesAndSegments) {
  constexpr ea_t low = page_start, high = page_start + 4 * page_size;  // a page's gap between
  struct Case {
    const char *name;
    std::vector<Item> items;
  };
  const Case cases[] = {
      {"one in each segment, in turn",
       {{low + 4, low + 9, FF_CODE}, {high + 2, high + 5, FF_CODE}, {low + 9, low + 10, FF_DATA}}},
      {"across a page's end", {{low + page_size - 3, low + page_size + 4, FF_CODE}}},
      {"across pages, segment to segment",
       {{low + 2 * page_size - 1, low + 2 * page_size + 1, FF_DATA},
        {high + page_size - 2, high + page_size + 2, FF_CODE},
        {low + page_size - 1, low + 3 * page_size + 1, FF_CODE}}},
      {"over another one", {{low, low + 8, FF_CODE}, {low + 4, low + 6, FF_DATA}}},
      {"past its segment's end", {{low + 3 * page_size - 2, low + 3 * page_size + 3, FF_CODE}}},
      {"in the gap", {{high - 3, high + 2, FF_DATA}, {low + 5, low + 7, FF_CODE}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Database db;
    db.add_segment("low", low, 3 * page_size, true);
    db.add_segment("high", high, 2 * page_size, true);
    std::map<ea_t, flags_t> want;
    for (const Item &item : c.items) {
      db.mark_item(item.start, item.end, item.head);
      for (ea_t ea = item.start; ea < item.end; ++ea)
        want[ea] = ea == item.start ? item.head : FF_TAIL;
    }
    for (ea_t ea = low - 2; ea < high + 2 * page_size + 2; ++ea) {
      const auto it = want.find(ea);
      ASSERT_EQ(db.flags(ea) & MS_CLASS, it == want.end() ? 0 : it->second) << std::hex << ea;
    }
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
