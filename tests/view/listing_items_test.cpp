// How the listing cuts the bytes of a data segment into rows: strings,
// pointers, runs of bytes, and the zero fill past the file's bytes.
#include "listing_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "image_listing.hpp"

namespace {

// A data segment at 0x2000 holding `bytes`, then `zero_fill` bytes past them,
// beside a code segment at 0x1000 that pointers may name.
struct DataImage {
  sim::Database db;
  std::vector<uint8_t> bytes;
  DataImage(std::vector<uint8_t> data, ea_t zero_fill = 0) : bytes(std::move(data)) {
    db.add_segment("text", 0x1000, std::vector<uint8_t>(0x100, 0x90), true);
    db.add_segment("data", 0x2000, static_cast<ea_t>(bytes.size()) + zero_fill, bytes.data(),
                   bytes.size(), nullptr, false);
  }
};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> word32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(CutData, StringsPointersAndBytes) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    unsigned pointer_size;
    std::vector<std::pair<uint32_t, std::string>> want;  // (size, text) of each row from 0x2000
  };
  const Case cases[] = {
      {"a string with its NUL", text(std::string("vantro\0", 7)), 4, {{7, "db \"vantro\", 0"}}},
      {"escapes", text(std::string("%ld\n\0", 5)), 4, {{5, "db \"%ld\\n\", 0"}}},
      {"bytes stop where a string starts", std::vector<uint8_t>{1, 0, 2, 0} + text(std::string("vantro\0", 7)), 8,
       {{4, "db 0x01, 0x00, 0x02, 0x00"}, {7, "db \"vantro\", 0"}}},
      {"three characters are bytes", text(std::string("abc\0", 4)), 4, {{4, "db 0x61, 0x62, 0x63, 0x00"}}},
      {"a pointer into code", word32(0x1010), 4, {{4, "dd 0x00001010"}}},
      {"a 64-bit pointer", word32(0x2004) + word32(0), 8, {{8, "dq 0x00002004"}}},
      {"a small number is no pointer", word32(0x10), 4, {{4, "db 0x10, 0x00, 0x00, 0x00"}}},
      {"a value outside every segment", word32(0x9000), 4, {{4, "db 0x00, 0x90, 0x00, 0x00"}}},
      {"eight bytes to a row", std::vector<uint8_t>(12, 0xff), 4,
       {{8, "db 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff"}, {4, "db 0xff, 0xff, 0xff, 0xff"}}},
  };
  for (const Case &c : cases) {
    DataImage image(c.bytes);
    std::vector<std::pair<uint32_t, std::string>> got;
    const uint64_t end = 0x2000 + c.bytes.size();
    for (ea_t ea = 0x2000; ea < end;) {
      const sim::view::Item item = sim::view::cut_data(image.db, ea, end, c.pointer_size);
      ASSERT_GT(item.size, 0u) << c.name;
      got.emplace_back(item.size, item.text);
      ea += item.size;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A pointer row names its value, so that Enter in the viewer follows it.
TEST(CutData, APointerNamesItsTarget) {
  DataImage image(word32(0x1010));
  const sim::view::Item item = sim::view::cut_data(image.db, 0x2000, 0x2004, 4);
  ASSERT_EQ(item.names.size(), 1u);
  EXPECT_EQ(item.names[0].first, 0x1010u);
}

// The listing of a data segment: its heading, its rows, and its zero fill
// past the file's bytes as one row, however long.
TEST(CutData, ADataSegmentInTheListing) {
  DataImage image(text(std::string("vantro\0", 7)), 0x100000);
  sim::view::Listing listing(image.db, nullptr);
  const std::optional<sim::view::Position> string_row = listing.locate(0x2003);
  ASSERT_TRUE(string_row);
  EXPECT_EQ(listing.row(*string_row).text, "db \"vantro\", 0");
  const std::optional<sim::view::Position> fill = listing.locate(0x2007 + 0x80000);
  ASSERT_TRUE(fill);
  const sim::view::Row row = listing.row(*fill);
  EXPECT_EQ(row.ea, 0x2007u);
  EXPECT_EQ(row.size, 0x100000u);
  EXPECT_EQ(row.text, "1048576 zero bytes not in the file");
  EXPECT_EQ(listing.step(*fill, 1), *fill) << "the zero fill is the last row";
}

}  // namespace
