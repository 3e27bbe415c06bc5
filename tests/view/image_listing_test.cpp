// The viewer's parts that need no terminal: the image listing, the palette
// and the edges the graph draws dashed.
#include "image_listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "html_report.hpp"
#include "palette.hpp"

namespace {

using sim::view::Listing;
using sim::view::Position;
using sim::view::RowKind;

// text 0x1000-0x1040: f at 0x1000 (heads every 4 bytes, a data item at
// 0x1008), unexplored bytes 0x1010-0x1020, g at 0x1020 (an 8-byte head, two
// of 4), unexplored to the end. data 0x2000-0x2010, not executable.
void fill(sim::Database &db) {
  std::vector<uint8_t> text(0x40);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<uint8_t>(i);
  db.add_segment("text", 0x1000, text, true);
  db.add_segment("data", 0x2000, std::vector<uint8_t>(0x10, 0), false);
  for (ea_t ea : {0x1000u, 0x1004u, 0x100cu})
    db.mark_item(ea, ea + 4, FF_CODE);
  db.mark_item(0x1008, 0x100c, FF_DATA);
  db.mark_item(0x1020, 0x1028, FF_CODE);
  db.mark_item(0x1028, 0x102c, FF_CODE);
  db.mark_item(0x102c, 0x1030, FF_CODE);
  db.add_function(0x1020, 0x1030, "g");
  db.add_function(0x1000, 0x1010, "f");
}

struct Fixture {
  Fixture() { fill(db); }
  sim::Database db;
};

std::optional<ea_t> row_at(Listing &listing, std::optional<Position> at) {
  if (!at)
    return std::nullopt;
  return listing.row(*at).ea;
}

TEST(ImageListing, RowsInAddressOrder) {
  Fixture fx;
  Listing listing(fx.db, nullptr);
  struct Want {
    RowKind kind;
    ea_t ea;
    uint32_t size;
    std::string text;
  };
  const std::vector<Want> want = {
      {RowKind::segment, 0x1000, 0, "segment text 00001000-00001040, code, 64 bytes"},
      {RowKind::label, 0x1000, 0, "f"},
      {RowKind::item, 0x1000, 4, "code, 4 bytes"},
      {RowKind::item, 0x1004, 4, "code, 4 bytes"},
      {RowKind::item, 0x1008, 4, "db 0x08, 0x09, 0x0a, 0x0b"},
      {RowKind::item, 0x100c, 4, "code, 4 bytes"},
      {RowKind::item, 0x1010, 16, "unexplored, 16 bytes"},
      {RowKind::label, 0x1020, 0, "g"},
      {RowKind::item, 0x1020, 8, "code, 8 bytes"},
      {RowKind::item, 0x1028, 4, "code, 4 bytes"},
      {RowKind::item, 0x102c, 4, "code, 4 bytes"},
      {RowKind::item, 0x1030, 16, "unexplored, 16 bytes"},
      {RowKind::segment, 0x2000, 0, "segment data 00002000-00002010, data, 16 bytes"},
      {RowKind::item, 0x2000, 8, "db 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00"},
      {RowKind::item, 0x2008, 8, "db 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00"},
  };
  Position at = listing.first_row();
  for (size_t i = 0; i < want.size(); ++i) {
    const sim::view::Row row = listing.row(at);
    EXPECT_EQ(row.kind, want[i].kind) << "row " << i;
    EXPECT_EQ(row.ea, want[i].ea) << "row " << i;
    EXPECT_EQ(row.size, want[i].size) << "row " << i;
    EXPECT_EQ(row.text, want[i].text) << "row " << i;
    const Position next = listing.step(at, 1);
    EXPECT_EQ(next == at, i + 1 == want.size()) << "row " << i;
    at = next;
  }
  EXPECT_EQ(at, listing.last_row());
  EXPECT_EQ(listing.step(listing.last_row(), -100), listing.first_row());
  EXPECT_EQ(listing.step(listing.first_row(), 100), listing.last_row());
  EXPECT_EQ(listing.step(listing.step(listing.first_row(), 7), -3),
            listing.step(listing.first_row(), 4));
}

// Places are parsed in one place (sim/app/places); the listing finds the row
// of an address.
TEST(ImageListing, Locate) {
  Fixture fx;
  Listing listing(fx.db, nullptr);
  const struct {
    ea_t ea;
    std::optional<ea_t> want;
  } cases[] = {
      {0x1000, 0x1000},
      {0x1020, 0x1020},
      {0x1028, 0x1028},
      {0x1030, 0x1030},  // past g's end: the gap's item
      {0x1003, 0x1000},  // inside an item: the item's row
      {0x1009, 0x1008},
      {0x1015, 0x1010},
      {0x103f, 0x1030},
      {0x1040, std::nullopt},  // the end of the segment is outside it
      {0x2004, 0x2000},  // a data segment's rows, 8 bytes each
      {0x2008, 0x2008},
      {0x0fff, std::nullopt},
      {0xffffffff, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(row_at(listing, listing.locate(c.ea)), c.want) << std::hex << c.ea;
  }
}

TEST(ImageListing, ItemAndFunctionSteps) {
  Fixture fx;
  Listing listing(fx.db, nullptr);
  const Position f_first = *listing.locate(0x1000);
  const Position g_first = *listing.locate(0x1020);
  const Position gap = *listing.locate(0x1030);
  EXPECT_EQ(listing.nearest_item(listing.first_row()), f_first);
  // The data segment's last row ends the listing; before its heading, the gap.
  EXPECT_EQ(row_at(listing, listing.item_from(listing.last_row(), -1)),
            std::optional<ea_t>(0x2008));
  EXPECT_EQ(listing.item_from(listing.last_row(), 1), listing.last_row());
  EXPECT_EQ(row_at(listing, listing.item_from(listing.step(*listing.locate(0x2000), -1), -1)),
            std::optional<ea_t>(0x1030));
  // From the label of g down: the label is skipped.
  EXPECT_EQ(listing.item_from(listing.step(g_first, -1), 1), g_first);
  EXPECT_EQ(row_at(listing, listing.item_from(listing.step(g_first, -1), -1)),
            std::optional<ea_t>(0x1010));

  EXPECT_EQ(listing.function_step(f_first, 1), g_first);
  EXPECT_EQ(listing.function_step(*listing.locate(0x100c), 1), g_first);
  EXPECT_EQ(listing.function_step(g_first, 1), std::nullopt);
  EXPECT_EQ(listing.function_step(gap, -1), g_first);
  EXPECT_EQ(listing.function_step(*listing.locate(0x1028), -1), f_first);
  EXPECT_EQ(listing.function_step(f_first, -1), std::nullopt);
  EXPECT_EQ(listing.function_of(g_first.chunk)->name, "g");
  EXPECT_EQ(listing.function_of(gap.chunk), nullptr);
}

// A decoder that answers 3-byte instructions everywhere: an instruction that
// would swallow a head the database holds is cut back to bytes before it.
TEST(ImageListing, DecodedItemsKeepTheDatabasesHeads) {
  Fixture fx;
  Listing listing(fx.db, [](ea_t) {
    return std::optional<sim::view::Decoded>(sim::view::Decoded{3, "op", {}, {}});
  });
  std::vector<std::pair<ea_t, std::string>> rows;
  for (std::optional<Position> at = listing.locate(0x1000); at && listing.row(*at).ea < 0x1010;
       at = listing.item_from(listing.step(*at, 1), 1))
    rows.push_back({listing.row(*at).ea, listing.row(*at).text});
  const std::vector<std::pair<ea_t, std::string>> want = {{0x1000, "op"},
                                                          {0x1003, "db 0x03"},
                                                          {0x1004, "op"},
                                                          {0x1007, "db 0x07"},
                                                          {0x1008, "db 0x08, 0x09, 0x0a, 0x0b"},
                                                          {0x100c, "op"},
                                                          {0x100f, "db 0x0f"}};
  EXPECT_EQ(rows, want);
}

// A function with a chart: each block opens with a label row (the function's
// own label is block 0's) that carries its successors, its loop depth and who
// refers to it, as the decoder says.
TEST(ImageListing, BlocksOpenWithLabels) {
  sim::Database db;
  db.add_segment("text", 0x1000, std::vector<uint8_t>(0x10, 0x90), true);
  db.mark_items(0x1000, 0x1010, 4, FF_CODE);
  sim::Function &f = db.add_function(0x1000, 0x1010, "f");
  // 0 -> 1, 1 -> 2 and itself, 2 returns; block 1 holds two items.
  f.blocks = std::vector<sim::BlockSpec>{
      {0x1000, 0x1004, {1}}, {0x1004, 0x100c, {2, 1}}, {0x100c, 0x1010, {}}};
  Listing listing(db, [](ea_t ea) {
    sim::view::Decoded insn{4, "op", "", {}};
    if (ea == 0x1000)
      insn.xrefs = "main+0x2c";
    if (ea == 0x1004)
      insn.xrefs = "f+0x8";
    return std::optional<sim::view::Decoded>(insn);
  });
  struct Want {
    RowKind kind;
    ea_t ea;
    std::string text;
    std::string comment;
  };
  const std::vector<Want> want = {
      {RowKind::segment, 0x1000, "segment text 00001000-00001010, code, 16 bytes", ""},
      {RowKind::label, 0x1000, "f", "-> loc_00001004; xrefs: main+0x2c"},
      {RowKind::item, 0x1000, "op", ""},
      {RowKind::label, 0x1004, "loc_00001004",
       "-> loc_0000100c, loc_00001004; loop depth 1; xrefs: f+0x8"},
      {RowKind::item, 0x1004, "op", ""},
      {RowKind::item, 0x1008, "op", ""},
      {RowKind::label, 0x100c, "loc_0000100c", ""},
      {RowKind::item, 0x100c, "op", ""},
  };
  const std::vector<sim::view::Row> &rows = listing.rows(0);
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].kind, want[i].kind) << "row " << i;
    EXPECT_EQ(rows[i].ea, want[i].ea) << "row " << i;
    EXPECT_EQ(rows[i].text, want[i].text) << "row " << i;
    EXPECT_EQ(sim::view::label_comment(rows[i]), want[i].comment) << "row " << i;
  }
  // Labels are no stops: the cursor goes from item to item.
  const std::optional<Position> first = listing.locate(0x1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(row_at(listing, listing.item_from(listing.step(*first, 1), 1)), 0x1004u);
  EXPECT_EQ(row_at(listing, listing.locate(0x100c)), 0x100cu);
}

// Rows made before the references were complete are made again once the
// listing forgets them, the references in their labels; the positions kept
// meanwhile (the cursor's, the screen's top) still name the same rows.
TEST(ImageListing, ForgottenRowsAreMadeAgainWithTheReferences) {
  sim::Database db;
  db.add_segment("text", 0x1000, std::vector<uint8_t>(0x10, 0x90), true);
  db.mark_items(0x1000, 0x1010, 4, FF_CODE);
  sim::Function &f = db.add_function(0x1000, 0x1010, "f");
  f.blocks = std::vector<sim::BlockSpec>{{0x1000, 0x1008, {1}}, {0x1008, 0x1010, {0}}};
  bool complete = false;
  Listing listing(db, [&complete](ea_t ea) {
    return std::optional<sim::view::Decoded>(
        sim::view::Decoded{4, "op", complete && ea == 0x1008 ? "main+0x2c" : "", {}});
  });
  const std::optional<Position> at = listing.locate(0x100c);
  ASSERT_TRUE(at);
  const size_t rows_before = listing.rows(at->chunk).size();
  const Position label = listing.step(*at, -2);
  ASSERT_EQ(listing.row(label).kind, RowKind::label);
  EXPECT_EQ(sim::view::label_comment(listing.row(label)), "-> f; loop depth 1");
  complete = true;
  EXPECT_EQ(sim::view::label_comment(listing.row(label)), "-> f; loop depth 1")
      << "rows are kept until forgotten";
  listing.forget_rows();
  EXPECT_EQ(listing.cached_rows(), 0u);
  EXPECT_EQ(listing.rows(at->chunk).size(), rows_before);
  EXPECT_EQ(listing.row(*at).ea, 0x100cu);
  EXPECT_EQ(sim::view::label_comment(listing.row(label)),
            "-> f; loop depth 1; xrefs: main+0x2c");
}

// Showing one function of many makes the rows of that function only.
TEST(ImageListing, RowsAreMadeOnlyForWhatIsShown) {
  sim::Database db;
  constexpr ea_t count = 4000;
  db.add_segment("text", 0x100000, std::vector<uint8_t>(count * 16, 0x90), true);
  for (ea_t i = 0; i < count; ++i) {
    const ea_t start = 0x100000 + i * 16;
    for (ea_t ea = start; ea < start + 16; ea += 2)
      db.mark_item(ea, ea + 2, FF_CODE);
    db.add_function(start, start + 16, "fn" + std::to_string(i));
  }
  Listing listing(db, nullptr);
  EXPECT_EQ(listing.cached_rows(), 0u);
  const std::optional<Position> at = listing.locate(0x100000 + 3000 * 16);
  ASSERT_TRUE(at);
  EXPECT_EQ(listing.row(*at).ea, 0x100000u + 3000 * 16);
  EXPECT_LE(listing.cached_rows(), 10u);
  listing.step(*at, 60);
  EXPECT_LE(listing.cached_rows(), 80u);
}

// A long function is listed in pieces that start at heads: showing a part of
// it makes the rows of that part, and the pieces together list it whole, its
// label once, with steps over them as over one function.
TEST(ImageListing, LongFunctionInPieces) {
  sim::Database db;
  constexpr ea_t start = 0x100000, size = 0x100000;  // 1 MiB of 3-byte items
  db.add_segment("text", start, std::vector<uint8_t>(size + 0x10, 0x90), true);
  for (ea_t ea = start; ea + 3 <= start + size; ea += 3)
    db.mark_item(ea, ea + 3, FF_CODE);
  db.add_function(start, start + size, "long");
  db.add_function(start + size, start + size + 0x10, "after");
  Listing listing(db, nullptr);
  const std::optional<Position> middle = listing.locate(start + size / 2);
  ASSERT_TRUE(middle);
  EXPECT_LE(listing.cached_rows(), 0x10000u / 3 + 2) << "rows made for the part shown only";
  const auto [first, end] = listing.function_chunks(middle->chunk);
  EXPECT_GT(end - first, 8u);
  size_t labels = 0, items = 0;
  ea_t next = start;
  for (size_t chunk = first; chunk < end; ++chunk) {
    EXPECT_EQ(listing.function_of(chunk)->name, "long");
    for (const sim::view::Row &row : listing.rows(chunk)) {
      if (row.kind != RowKind::item) {
        labels += row.kind == RowKind::label;
        continue;
      }
      ASSERT_EQ(row.ea, next) << "chunk " << chunk;
      // Every byte is in a 3-byte item but the last.
      EXPECT_EQ(row.code, row.ea + 3 <= start + size) << std::hex << row.ea;
      next += row.size;
      ++items;
    }
  }
  EXPECT_EQ(labels, 1u);
  EXPECT_EQ(next, start + size);
  EXPECT_EQ(items, size / 3 + 1);
  const Position long_first = *listing.locate(start);
  const Position after_first = *listing.locate(start + size);
  EXPECT_EQ(listing.function_step(*middle, 1), after_first);
  EXPECT_EQ(listing.function_step(*middle, -1), std::nullopt);
  EXPECT_EQ(listing.function_step(after_first, -1), long_first);
  EXPECT_EQ(listing.function_step(long_first, 1), after_first);
}

TEST(Palette, NearestColours) {
  const struct {
    bgcolor_t color;
    int want_256;
    int want_8;
    const char *css;
  } cases[] = {
      {0xC0FFFF, 229, 3, "#ffffc0"},  // the loop colour: pale yellow
      {0x000000, 16, 1, "#000000"},  {0xFFFFFF, 231, 3, "#ffffff"}, {0x808080, 244, 3, "#808080"},
      {0x0000FF, 196, 1, "#ff0000"}, {0xFF0000, 21, 4, "#0000ff"},  {0x00C000, 34, 2, "#00c000"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::view::nearest_256(c.color), c.want_256) << std::hex << c.color;
    EXPECT_EQ(sim::view::nearest_8(c.color), c.want_8) << std::hex << c.color;
    EXPECT_EQ(sim::view::css_color(c.color), c.css) << std::hex << c.color;
  }
}

}  // namespace
