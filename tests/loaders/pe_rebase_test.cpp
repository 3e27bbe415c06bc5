// Moving a PE image: the base it goes to; base relocations, each entry type
// moving what it should, padding and targets past the file's bytes left alone,
// a forged table one clear error.
#include "pe_rebase.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.hpp"

namespace {

using bytes_t = std::vector<uint8_t>;
using sim::DEFAULT_DLL_BASE;
using sim::DEFAULT_EXE_BASE;

// Writes the low n bytes of v, lowest first, into bytes that must already exist. A width below 8
// drops the upper part of the value.
void put(bytes_t &b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i, v >>= 8)
    b[at + i] = static_cast<uint8_t>(v);
}
// Reads back what put wrote, starting from the highest byte so that each shift makes room for the
// next lower one.
uint64_t get(const bytes_t &b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i)
    v = v << 8 | b[at + i - 1];
  return v;
}

// One section: RVA 0x1000, 0x300 bytes in the image, the first 0x200 of them
// in the file at offset 0x100. The table sits at RVA 0x1100 (file 0x200).
const std::vector<sim::PeSection> sections = {{0x1000, 0x300, 0x200, 0x100}};
// Tied to the section above: 0x1100 - 0x1000 + 0x100 = 0x200, which is table_at. Changing one of
// them means changing the others.
constexpr uint32_t table_rva = 0x1100;
constexpr size_t table_at = 0x200;

// Builds a file that holds a single relocation block. The size is written as given and not worked
// out from the entries, so that a test can state a wrong one; a sound block has 8 + 2 * entries,
// 10 for one entry.
bytes_t file_with_block(uint32_t page, uint32_t size, const std::vector<uint16_t> &entries) {
  bytes_t file(0x300, 0);
  put(file, table_at, page, 4);
  put(file, table_at + 4, size, 4);
  for (size_t i = 0; i < entries.size(); ++i)
    put(file, table_at + 8 + 2 * i, entries[i], 2);
  return file;
}

// Entry offset 0x010 on page 0x1000 is RVA 0x1010, file offset 0x110. The last case points at RVA
// 0x12F0, inside the section's 0x300 bytes in memory but past its 0x200 in the file, so the value
// at 0x110 must stay as it is.
TEST(BaseRelocations, EachTypeMovesItsWidth) {
  struct Case {
    const char *name;
    uint16_t entry;
    size_t at, width;          // the target's file offset and width
    uint64_t before, after;    // its value
    size_t moved;
  };
  // A move downwards is a negative delta in wrapped 64-bit form, and each type adds the part it
  // covers. HIGHLOW: 0x40001234 + 0xC0400000 keeps 0x00401234. HIGH: 0x4000 + 0xC040 = 0x10040
  // keeps 0x0040. LOW adds 0 but still counts as moved.
  constexpr uint64_t delta = 0xFFFFFFFEC0400000ull;  // 0x140000000 to 0x00400000
  const Case cases[] = {
      {"DIR64", 0xA010, 0x110, 8, 0x140001234ull, 0x00401234, 1},
      {"HIGHLOW", 0x3010, 0x110, 4, 0x40001234, 0x00401234, 1},
      {"HIGH", 0x1010, 0x110, 2, 0x4000, 0x0040, 1},
      {"LOW: the delta's low half is 0", 0x2010, 0x110, 2, 0x1234, 0x1234, 1},
      {"ABSOLUTE is padding", 0x0010, 0x110, 8, 0x140001234ull, 0x140001234ull, 0},
      {"a target past the file's bytes", 0xA2F0, 0x110, 8, 0x140001234ull, 0x140001234ull, 0},
  };
  for (const Case &c : cases) {
    bytes_t file = file_with_block(0x1000, 10, {c.entry});
    put(file, c.at, c.before, c.width);
    const size_t moved = sim::apply_base_relocations(file, sections, table_rva, 10, delta, "t.dll");
    EXPECT_EQ(moved, c.moved) << c.name;
    EXPECT_EQ(get(file, c.at, c.width), c.after) << c.name;
  }
}

// The end of the image may equal 4 GiB but not pass it: 0xFFFF0000 + 0x10000 is accepted, +
// 0x20000 is not. A base that was asked for is taken or refused, never replaced by a default.
TEST(PeBase, LinkedWhenItFitsElseTheDefaultOrTheAskedOne) {
  struct Case {
    const char *name;
    uint64_t linked;
    uint32_t size;
    bool dll;
    std::optional<uint32_t> asked;
    std::optional<uint32_t> want;  // nothing: the error
    const char *error;
  };
  const Case cases[] = {
      {"fits", 0x00400000, 0x1000, false, std::nullopt, 0x00400000, ""},
      {"fits up to 4 GiB exactly", 0xFFFF0000, 0x10000, false, std::nullopt, 0xFFFF0000, ""},
      {"EXE above 4 GiB", 0x140000000, 0x1000, false, std::nullopt, DEFAULT_EXE_BASE, ""},
      {"DLL above 4 GiB", 0x180000000, 0x1000, true, std::nullopt, DEFAULT_DLL_BASE, ""},
      {"too large for its base", 0xFFFF0000, 0x20000, true, std::nullopt, DEFAULT_DLL_BASE, ""},
      {"asked", 0x140000000, 0x1000, false, 0x20000000, 0x20000000, ""},
      {"asked though it fits", 0x00400000, 0x1000, false, 0x00010000, 0x00010000, ""},
      {"asked, unaligned", 0x00400000, 0x1000, false, 0x00401000, std::nullopt,
       "x.exe: base 0x401000 is no multiple of 0x10000"},
      {"asked, no room", 0x00400000, 0x20000, false, 0xFFFF0000, std::nullopt,
       "x.exe: an image of 0x20000 bytes does not fit in 32 bits at base 0xffff0000"},
      {"no room anywhere", 0x140000000, 0xFFF00000, false, std::nullopt, std::nullopt,
       "x.exe: image base 0x140000000 does not fit in 32 bits, nor an image of 0xfff00000 bytes at "
       "0x400000"},
  };
  for (const Case &c : cases) {
    try {
      const uint32_t got = sim::choose_pe_base(c.linked, c.size, c.dll, c.asked, "x.exe");
      // If a case expects an error but a base comes back, want is empty and this comparison fails.
      EXPECT_EQ(std::optional<uint32_t>(got), c.want) << c.name;
    } catch (const sim::load_error &e) {
      EXPECT_FALSE(c.want) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

// base_relocations returns the entries read before the first bad block, padding included, and
// reports that block's offset in the table through `bad`.
TEST(BaseRelocations, WalkReadsBlocksUpToTheFirstBadOne) {
  bytes_t table(0x40, 0);
  // Block 1: page 0x1000, two entries; block 2: page 0x3000, one entry and
  // padding; then a block of size 6, which ends the walk.
  put(table, 0, 0x1000, 4);
  put(table, 4, 12, 4);
  put(table, 8, 0xA010, 2);
  // Type 3 at offset 0xffc of page 0x1000, which is RVA 0x1ffc.
  put(table, 10, 0x3ffc, 2);
  put(table, 12, 0x3000, 4);
  put(table, 16, 12, 4);
  put(table, 20, 0xA008, 2);
  put(table, 22, 0x0000, 2);
  put(table, 24, 0x5000, 4);
  put(table, 28, 6, 4);
  size_t bad = 0;
  const std::vector<sim::BaseRelocation> got = sim::base_relocations(table.data(), table.size(), &bad);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, sim::RELOCATION_DIR64);
  EXPECT_EQ(got[0].rva, 0x1010u);
  EXPECT_EQ(got[1].type, sim::RELOCATION_HIGHLOW);
  EXPECT_EQ(got[1].rva, 0x1ffcu);
  EXPECT_EQ(got[2].rva, 0x3008u);
  EXPECT_EQ(got[3].type, sim::RELOCATION_ABSOLUTE);
  // The two sound blocks take 12 bytes each, so the block of size 6 starts at 24.
  EXPECT_EQ(bad, 24u);
  // A table cut inside a block's header ends without a bad block.
  EXPECT_EQ(sim::base_relocations(table.data(), 28, &bad).size(), 4u);
  // SIZE_MAX means that no block was bad; it must replace the 24 left by the first walk.
  EXPECT_EQ(bad, SIZE_MAX);
}

// An image without a relocation directory has RVA 0 and size 0. That is no error even with a
// nonzero delta.
TEST(BaseRelocations, NoTableMovesNothing) {
  bytes_t file(0x300, 0);
  EXPECT_EQ(sim::apply_base_relocations(file, sections, 0, 0, 0x1000, "t.dll"), 0u);
}

// Each case breaks one rule for the table's place, a block's size or an entry's type. In the
// second, 0x11f8 + 16 = 0x1208 passes the 0x1200 where the section's file bytes end.
TEST(BaseRelocations, ForgedTablesAreOneLine) {
  struct Case {
    const char *name;
    bytes_t file;
    uint32_t rva, size;
    const char *error;
  };
  const Case cases[] = {
      {"table outside the file", file_with_block(0x1000, 10, {}), 0x5000, 12,
       "t.dll: base relocations at RVA 0x5000 (12 bytes) are not in the file"},
      {"table past the section's bytes", file_with_block(0x1000, 10, {}), 0x11f8, 16,
       "t.dll: base relocations at RVA 0x11f8 (16 bytes) are not in the file"},
      {"block shorter than its header", file_with_block(0x1000, 4, {}), table_rva, 12,
       "t.dll: base relocation block at RVA 0x1100 has size 4, which no block has"},
      {"block longer than the table", file_with_block(0x1000, 0x40, {}), table_rva, 12,
       "t.dll: base relocation block at RVA 0x1100 has size 64, which no block has"},
      {"odd block size", file_with_block(0x1000, 11, {}), table_rva, 12,
       "t.dll: base relocation block at RVA 0x1100 has size 11, which no block has"},
      {"a type x86 does not use", file_with_block(0x1000, 10, {0x5010}), table_rva, 10,
       "t.dll: base relocation of type 5 at RVA 0x1010 (x86 images use 0, 1, 2, 3 and 10)"},
  };
  for (const Case &c : cases) {
    // The cases are const while the relocations are applied in place, so each one works on its own
    // copy.
    bytes_t file = c.file;
    try {
      sim::apply_base_relocations(file, sections, c.rva, c.size, 0x1000, "t.dll");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const sim::load_error &e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

// A file of `size` bytes written where the test may write; removed with it.
class TempFile {
 public:
  // mkstemp replaces the six X characters inside path_ itself, so path() returns the real name
  // afterwards. Failures are recorded with EXPECT because the ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit TempFile(const bytes_t &bytes) : path_(::testing::TempDir() + "pe_rebase_XXXXXX") {
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0) << path_;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

bytes_t contents(const sim::FileBytes &file) { return bytes_t(file.data(), file.data() + file.size()); }

// The moved bytes are the file's, relocated, whether they are a copy-on-write
// mapping of the file at the path given or a copy: never another file's that
// the path names, and the file itself is left as it was.
TEST(MovedFile, MappedWhereThePathHoldsTheBytesElseACopy) {
  bytes_t image = file_with_block(0x1000, 10, {0xA010});
  put(image, 0x110, 0x140001234ull, 8);
  // Made longer than mapped_file_size so that read_file_bytes maps the file, which is asserted
  // below; a file that was not mapped would leave the first case without its subject.
  image.resize(sim::mapped_file_size + 0x1000, 0x5a);
  bytes_t other = image;
  // Same size and different only in the last byte, so neither the size nor the headers tell the
  // two files apart.
  other.back() = 0;
  sim::PeMove move;
  move.linked = 0x140000000ull;
  move.base = 0x00400000;
  // The file offset of the 64-bit base field, which must hold 0x00400000 after the move.
  move.image_base_at = 0x20;
  move.relocations_rva = table_rva;
  move.relocations_size = 10;
  size_t copied_moves = 0;
  // The plain copying move supplies the expected bytes and count. The two checks below make sure
  // that it did relocate, since otherwise all the cases could agree on an unmoved file.
  const bytes_t want = *sim::moved_file(image.data(), image.size(), sections, move, "t.dll", &copied_moves);
  ASSERT_EQ(get(want, 0x110, 8), 0x00401234u);
  ASSERT_EQ(get(want, 0x20, 8), 0x00400000u);

  const TempFile same(image), different(other);
  const std::shared_ptr<const sim::FileBytes> mapped = sim::read_file_bytes(same.path());
  ASSERT_TRUE(mapped->mapped());
  const struct {
    const char *name;
    // The last case binds this reference to a temporary. Brace initialization of the aggregate
    // extends that temporary's life to the array's; a constructor taking the reference would not.
    const sim::FileBytes &file;
    std::string path;
    bool mapped;
  } cases[] = {
      {"the file at the path", *mapped, same.path(), true},
      {"another file of the same size at the path", *mapped, different.path(), false},
      {"no file at the path", *mapped, same.path() + ".gone", false},
      {"bytes held in memory", sim::FileBytes(std::make_shared<const bytes_t>(image)), same.path(), false},
  };
  for (const auto &c : cases) {
    size_t moves = 0;
    const std::shared_ptr<const sim::FileBytes> moved =
        sim::moved_file_bytes(c.file, sections, move, c.path, &moves);
    // Shows which way was taken, while the contents and the count of moves have to be the same
    // either way.
    EXPECT_EQ(moved->mapped(), c.mapped) << c.name;
    EXPECT_EQ(contents(*moved), want) << c.name;
    EXPECT_EQ(moves, copied_moves) << c.name;
  }
  // Read again from disk after the moves, to show that changes to the private mapping did not
  // reach the file.
  EXPECT_EQ(contents(*sim::read_file_bytes(same.path())), image) << "the file on disk";
}

}  // namespace
