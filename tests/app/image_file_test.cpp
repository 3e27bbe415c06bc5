// What the content of a file makes of it: an ELF or PE image, a fixture, or
// none of them.
#include "image_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using sim::app::FileKind;

// The stream is closed when the function returns, so the bytes are on disk before a caller opens
// the path. Truncating drops what an earlier run left under the same name. The name goes into the
// path as it stands, so it must hold no slash, and cases that share one would overwrite each
// other.
std::string write_file(const std::string &name, const std::string &bytes) {
  const std::string path = testing::TempDir() + "image_file_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

// "MZ", e_lfanew at 0x3c, and `at_lfanew` at that offset in a file of 0x100 bytes.
std::string dos_header(uint32_t pe_offset, const std::string &at_lfanew) {
  std::string bytes(0x100, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The offset is stored lowest byte first: 0x80 becomes 80 00 00 00, and 0x10000 becomes 00 00 01
  // 00.
  for (int i = 0; i < 4; ++i)
    bytes[0x3c + i] = static_cast<char>(pe_offset >> (8 * i));
  // An offset past the 0x100 bytes writes nothing, which leaves a header that points outside its
  // own file. The check also keeps replace from growing the string or throwing.
  if (pe_offset + at_lfanew.size() <= bytes.size())
    bytes.replace(pe_offset, at_lfanew.size(), at_lfanew);
  return bytes;
}

TEST(FileKind, ByContent) {
  struct Case {
    const char *name;
    std::string bytes;
    FileKind want;
  };
  // Bytes with a NUL inside are given with a length, since a plain literal would end at the first
  // NUL. The ELF magic is split after \x7f because the hex escape would otherwise take the E as
  // another digit.
  const Case cases[] = {
      {"empty", "", FileKind::empty},
      {"ELF magic", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(9, '\0'), FileKind::elf},
      {"MZ and PE", dos_header(0x80, std::string("PE\0\0", 4)), FileKind::pe},
      {"MZ without PE", dos_header(0x80, "NE"), FileKind::foreign},
      {"e_lfanew past the end", dos_header(0x10000, ""), FileKind::foreign},
      {"MZ alone", "MZ", FileKind::foreign},
      {"fixture", "function f 0x10 0x20\n", FileKind::text},
      {"comments first", "# a fixture\n\n\tsegment s 0x10 0x20 code\r\n", FileKind::text},
      {"UTF-8 comment", "# caf\xc3\xa9 \xe2\x86\x92 loop\nfunction f 0x10 0x20\n", FileKind::text},
      {"generate", "generate chain 4\n", FileKind::text},
      {"unknown first directive", "frobnicate 1 2\nfunction f 0x10 0x20\n", FileKind::foreign},
      {"only comments", "# nothing here\n", FileKind::foreign},
      {"binary blob", std::string("\x01\x02\x03\x04function", 12), FileKind::foreign},
      {"NUL in text", std::string("function f 0x10 0x20\n\0", 22), FileKind::foreign},
      {"bad UTF-8", "function f 0x10 0x20 # \xff\n", FileKind::foreign},
      {"cut UTF-8 at the end", "function f 0x10 0x20 # \xc3", FileKind::foreign},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::app::file_kind(write_file(c.name, c.bytes)), c.want) << c.name;
  EXPECT_EQ(sim::app::file_kind("/nonexistent/file"), FileKind::missing);
  // The temporary directory exists but is no regular file, so it must be told apart from a missing
  // path.
  EXPECT_EQ(sim::app::file_kind(testing::TempDir()), FileKind::not_regular);
}

TEST(LoadImage, NeitherImageNorFixtureIsOneLine) {
  sim::Database db;
  std::string error;
  const std::string path = write_file("blob", std::string("\x01\x02\x03", 3));
  // The message must begin with the second argument, the name to show, and not with the path that
  // was opened.
  EXPECT_FALSE(sim::app::load_image(path, "blob.bin", db, nullptr, error));
  EXPECT_EQ(error, "blob.bin: not an ELF or PE image, nor a fixture");
  const std::string pe = write_file("pe", dos_header(0x80, std::string("PE\0\0", 4)));
  EXPECT_FALSE(sim::app::load_image(pe, "a.exe", db, nullptr, error));
  EXPECT_EQ(error, "a.exe: ELF and PE images need the Linux build of vantro-sim");
}

}  // namespace
