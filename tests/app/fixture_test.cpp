// The fixture reader: what each directive makes, and one-line errors.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "replay.hpp"

namespace {

using sim::app::Fixture;

// Parses the text and, only if that succeeds, builds it into a scratch database, so an error from
// either stage comes back the same way. An empty result means both stages accepted the fixture.
// The database is new on each call, so no case sees another's marks or segments.
std::string error_of(const std::string &text) {
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture("t.fix", text, error);
  if (f) {
    sim::Database db;
    if (sim::app::build_fixture("t.fix", *f, db, error))
      return "";
  }
  return error;
}

// The directives apply in the order written and share one address range, so the flags checked
// below show which of them had the last word on each byte.
TEST(Fixture, FunctionsBlocksAndHeads) {
  const std::string text =
      "# comment\n"
      "\n"
      "function f 0x1000 0x1010   # trailing comment\n"
      "block 0x1000 0x1008 -> 1 -1 99\n"
      "block 0x1008 0x1010 : 0x1008 0x100b\n"
      "data 0x100c 0x1010\n";
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture("t.fix", text, error);
  ASSERT_TRUE(f) << error;
  sim::Database db;
  ASSERT_TRUE(sim::app::build_fixture("t.fix", *f, db, error)) << error;
  const sim::Function *fn = db.function_named("f");
  ASSERT_NE(fn, nullptr);
  ASSERT_TRUE(fn->blocks);
  ASSERT_EQ(fn->blocks->size(), 2u);
  // Successors are kept exactly as written: with two blocks, neither -1 nor 99 names a block, yet
  // both reach the database.
  EXPECT_EQ((*fn->blocks)[0].successors, (std::vector<int>{1, -1, 99}));
  EXPECT_TRUE((*fn->blocks)[1].successors.empty());
  EXPECT_EQ(db.flags(0x1000), FF_CODE);  // default heads every 4 bytes
  EXPECT_EQ(db.flags(0x1001), FF_TAIL);
  EXPECT_EQ(db.flags(0x1004), FF_CODE);
  EXPECT_EQ(db.flags(0x1008), FF_CODE);  // explicit heads
  EXPECT_EQ(db.flags(0x100a), FF_TAIL);
  EXPECT_EQ(db.flags(0x100b), FF_CODE);
  EXPECT_EQ(db.flags(0x100c), FF_DATA);  // a later data item wins
  EXPECT_EQ(db.flags(0x100f), FF_TAIL);
  // No segment directive is given, so the function's own range becomes mapped. Its end is
  // exclusive: 0x100f is in, 0x1010 is not.
  EXPECT_TRUE(db.is_mapped(0x1000));
  EXPECT_TRUE(db.is_mapped(0x100f));
  EXPECT_FALSE(db.is_mapped(0x1010));
}

TEST(Fixture, UnknownBytesAndSegments) {
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture(
      "t.fix",
      "segment 0x1000 0x1100 text code\nsegment 0x2000 0x2010\nfunction f 0x1000 0x1010\n"
      "block 0x1000 0x1010\nunknown 0x1004 0x1006\ncode 0x3000 0x3002\n",
      error);
  ASSERT_TRUE(f) << error;
  sim::Database db;
  ASSERT_TRUE(sim::app::build_fixture("t.fix", *f, db, error)) << error;
  // Once segments are written out, they are the only ones: the code mark at 0x3000 adds no third.
  EXPECT_EQ(db.segments().size(), 2u);
  EXPECT_EQ(db.flags(0x1004), FF_UNK);
  EXPECT_EQ(db.flags(0x1005), FF_UNK);
  // The unknown range ends before 0x1006, so this byte stays a tail of the default head at 0x1004,
  // although that head itself is now unknown.
  EXPECT_EQ(db.flags(0x1006), FF_TAIL);
  EXPECT_FALSE(db.is_mapped(0x3000));
  EXPECT_EQ(db.flags(0x3000), FF_CODE);  // outside every segment, still marked
}

// The arguments after the name are the start, the number of blocks and the size of each block in
// bytes.
TEST(Fixture, Generators) {
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture("t.fix",
                                                     "generate cycle ring 0x10000 1000 8\n"
                                                     "generate chain line 0x20000 3 4\n",
                                                     error);
  ASSERT_TRUE(f) << error;
  ASSERT_EQ(f->functions.size(), 2u);
  const auto &ring = f->functions[0].blocks;
  ASSERT_EQ(ring.size(), 1000u);
  // The last block of a cycle leads back to block 0, while the last block of a chain, checked
  // below, has no successor.
  EXPECT_EQ(ring[999].successors, std::vector<int>{0});
  // Blocks lie end to end: 0x10000 + 5 * 8 = 0x10028.
  EXPECT_EQ(ring[5].start, 0x10028u);
  EXPECT_EQ(f->functions[0].end, 0x10000u + 8000u);
  EXPECT_TRUE(f->functions[1].blocks[2].successors.empty());
}

// Each expected text is compared whole, so the file name, the line number and the wording are all
// fixed here.
TEST(Fixture, OneLineErrors) {
  EXPECT_EQ(error_of("frobnicate 1 2\n"),
            "t.fix:1: unknown directive 'frobnicate' (function, block, code, data, unknown, "
            "segment, generate)");
  EXPECT_EQ(error_of("\nblock 0x10 0x20\n"), "t.fix:2: block before any function");
  EXPECT_EQ(error_of("function f 0x10\n"), "t.fix:1: expected: function NAME START END");
  EXPECT_EQ(error_of("function f 0x20 0x10\n"),
            "t.fix:1: end 0x00000010 is not above start 0x00000020");
  EXPECT_EQ(error_of("function f 0x10 0x1g\n"), "t.fix:1: bad address '0x1g'");
  // Addresses stop at 32 bits: 0x100000000 is the first value that no longer fits.
  EXPECT_EQ(error_of("function f 0 0x100000000\n"), "t.fix:1: bad address '0x100000000'");
  // 2147483648 is one above the largest int; the largest itself is accepted, as OddChartsAreKept
  // shows.
  EXPECT_EQ(error_of("function f 0 8\nblock 0 8 -> 2147483648\n"),
            "t.fix:2: successor '2147483648' is no number in the int range");
  EXPECT_EQ(error_of("function f 0 8\nblock 0 8 -> 1 x\n"),
            "t.fix:2: successor 'x' is no number in the int range");
  EXPECT_EQ(error_of("function f 0 8\nblock 0 8 2\n"),
            "t.fix:2: unexpected '2' (successors follow '->', heads follow ':')");
  EXPECT_EQ(error_of("data 0 0xfffffff0\n"), "t.fix:1: too many marked bytes (at most 16777216)");
  // The bare ':' gives an empty list of heads, so the limit on mapped bytes answers here and not
  // the one on marked bytes. The error carries the function's line, not a block's.
  EXPECT_EQ(
      error_of("function f 0 0x20000000\nblock 0 0x900000 :\nblock 0x10000000 0x10900000 :\n"),
      "t.fix:1: the fixture's ranges map more than 16777216 bytes");
  // The second segment starts at 0x80, below the first one's end at 0x100, and the later line gets
  // the error.
  EXPECT_EQ(error_of("segment 0 0x100\nsegment 0x80 0x200\n"), "t.fix:2: segments overlap");
  EXPECT_EQ(error_of("generate spiral s 0 1 1\n"),
            "t.fix:1: unknown shape 'spiral' (cycle or chain)");
  // Two blocks of 0x100 from 0xffffff00 would end at 0x100000100, past 32 bits.
  EXPECT_EQ(error_of("generate cycle s 0xffffff00 0x100 2\n"),
            "t.fix:1: the generated function passes 0xffffffff");
  // The control character is written out as an escape in the message, which keeps the error one
  // printable line.
  EXPECT_EQ(error_of("function f\x01 0 8\n"), "t.fix:1: bad name 'f\\x01' (printable ASCII only)");
  EXPECT_EQ(error_of("function f 0 8\nblock 0 8 : 0xffffffff\n"),
            "t.fix:2: head 0xffffffff has no byte below 0xffffffff");
}

// Lines end at "\n", "\r\n" or a lone "\r", in fixtures and in scripts alike,
// and the line numbers of errors count them the same.
TEST(Fixture, LineEndsOfEverySystem) {
  struct Case {
    const char *name;
    std::string end;  // between lines; "mixed" cycles through all three
  };
  const Case cases[] = {
      {"unix", "\n"},
      {"windows", "\r\n"},
      {"old mac", "\r"},
      {"mixed", ""},
  };
  // Puts an end after every line, the last included. With an empty end, line i takes ends[i % 3],
  // so four lines end in "\n", "\r\n", "\r" and "\n".
  const auto join = [](const std::string &end, const std::vector<std::string> &lines) {
    static const std::string ends[] = {"\n", "\r\n", "\r"};
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
      text += lines[i] + (end.empty() ? ends[i % 3] : end);
    return text;
  };
  for (const Case &c : cases) {
    const std::string good = join(c.end, {"# comment", "function f 0x1000 0x1010", "",
                                          "block 0x1000 0x1010 -> 0", "data 0x100c 0x1010"});
    std::string error;
    std::optional<Fixture> f = sim::app::parse_fixture("t.fix", good, error);
    ASSERT_TRUE(f) << c.name << ": " << error;
    sim::Database db;
    ASSERT_TRUE(sim::app::build_fixture("t.fix", *f, db, error)) << c.name << ": " << error;
    ASSERT_EQ(f->functions.size(), 1u) << c.name;
    ASSERT_EQ(f->functions[0].blocks.size(), 1u) << c.name;
    EXPECT_EQ(f->functions[0].blocks[0].successors, std::vector<int>{0}) << c.name;
    EXPECT_EQ(db.flags(0x100c), FF_DATA) << c.name;

    EXPECT_EQ(error_of(join(c.end, {"function f 0 8", "", "block 0 8 -> x"})),
              "t.fix:3: successor 'x' is no number in the int range")
        << c.name;
    // A last line without an end, after a line of only a tab.
    EXPECT_EQ(error_of(join(c.end, {"function f 0 8", "\t"}) + "block 0 8 -> y"),
              "t.fix:3: successor 'y' is no number in the int range")
        << c.name;

    std::ostringstream out, err;
    const int status = sim::app::replay_text(
        "t.in", join(c.end, {"echo one", "", "echo three", "frobnicate"}), ".", {}, out, err);
    EXPECT_EQ(status, 1) << c.name;
    // The first 35 characters end at the opening parenthesis, so the text after it is left
    // unchecked.
    EXPECT_EQ(err.str().substr(0, 35), "t.in:4: unknown step 'frobnicate' (") << c.name;
    EXPECT_EQ(out.str(), "> echo one\n> echo three\n> frobnicate\n") << c.name;
  }
}

// What a fixture costs grows with what it writes, not with what it maps: a
// block's default heads are one mark, and unwritten pages are never made.
TEST(Fixture, HugeRangesCostWhatIsWrittenToThem) {
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture(
      "t.fix",
      "segment 0 0x1000000\nfunction f 0 0x1000000\nblock 0x800000 0x800010\n"
      "function g 0 0x1000000\nblock 0 0xfffff0\n",
      error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->marks.size(), 2u);  // one per block, not one per head
  sim::Database db;
  ASSERT_TRUE(sim::app::build_fixture("t.fix", *f, db, error)) << error;
  // Default heads run every 4 bytes from 0, so the last one in a block ending at 0xfffff0 is
  // 0xffffec, with its tail up to 0xffffef.
  EXPECT_EQ(db.flags(0xffffec), FF_CODE);
  EXPECT_EQ(db.flags(0xffffef), FF_TAIL);
  EXPECT_EQ(db.flags(0xfffff0), FF_UNK);
  EXPECT_EQ(db.byte(0xabcdef), uint8_t{0});
  // A quarter byte of flags per address of the block, no copy of the zero bytes.
  EXPECT_EQ(db.state_bytes(), size_t{4} << 20);

  f = sim::app::parse_fixture("t.fix", "segment 0 0x1000000\nfunction f 0 0x1000000\n"
                              "block 0x800000 0x800010\n", error);
  ASSERT_TRUE(f) << error;
  sim::Database small;
  ASSERT_TRUE(sim::app::build_fixture("t.fix", *f, small, error)) << error;
  EXPECT_EQ(small.flags(0x80000c), FF_CODE);
  // The segment is as large as before but only 16 bytes are marked, so the state must stay tiny.
  EXPECT_LE(small.state_bytes(), size_t{1024});
  small.set_color(0x800000, 0xc0ffff);
  small.set_color(0x800000, DEFAULT_COLOR);
  EXPECT_LE(small.state_bytes(), size_t{1024});  // a page without colours goes
}

// Only parsing is checked. An empty block, and one that starts above its end and outside the
// function, both pass, although a function line with its end below its start is an error.
TEST(Fixture, OddChartsAreKept) {
  std::string error;
  std::optional<Fixture> f = sim::app::parse_fixture(
      "t.fix",
      "function f 0x100 0x200\nblock 0x180 0x180 -> -2147483648 2147483647\nblock 0x300 0x200\n",
      error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->functions[0].blocks[0].successors, (std::vector<int>{INT32_MIN, INT32_MAX}));
  EXPECT_EQ(f->functions[0].blocks[1].start, 0x300u);
}

}  // namespace
