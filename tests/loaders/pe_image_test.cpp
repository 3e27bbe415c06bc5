/*
 * Loads PE images and compares the result with what is known by other means: headers forged byte
 * by byte, the listings of the MinGW objdump and nm, or the same file loaded with another thread
 * count. The forged images come from pe64_layout, whose fields each case changes before bytes()
 * lays the file out, or from the larger tables of the forged helpers and pe_with_symbols. Bad
 * input has to end in one sim::load_error, which load_failure turns into text for comparison. The
 * tests on real programs skip themselves when the fixture path is empty. The worker thread count
 * is state that outlives a test, so the tests that change it finish by setting it to 0.
 */
#include "pe_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "forged_images.hpp"
#include "pe_fixtures.hpp"
#include "instruction_set.hpp"
#include "worker_threads.hpp"

namespace {

using bytes_t = std::vector<uint8_t>;

// Runs the command through the shell and returns its standard output split at newlines, with the
// newlines removed. A pipe that cannot be opened gives no lines, and the command's exit status is
// not looked at, so callers also check how many entries they found.
std::vector<std::string> output_lines(const std::string &command) {
  // The deleter is pclose because a stream from popen must not be closed with fclose; unique_ptr
  // does not call it for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  if (!pipe)
    return lines;
  std::string line;
  char chunk[4096];
  // fgets hands over at most 4095 characters at a time, so a longer line arrives in pieces. They
  // collect in `line` until a piece ends in a newline, and only then is the line stored.
  while (std::fgets(chunk, sizeof chunk, pipe.get())) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

// Writes the low 16 bits of v in little-endian order, the byte order of PE fields. put32 and put64
// build on it, low half first. The vector must already reach past the last byte written, since the
// indexing is unchecked and nothing grows.
void put16(bytes_t &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(bytes_t &b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void put64(bytes_t &b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// A small PE32+ laid out by hand, so that every header field can be forged:
// .text at RVA 0x1000 (a call to the thunk at 0x1010, `jmp [rip+d]` through
// the slot of kernel32.dll!ExitProcess) and .idata at RVA 0x2000.
struct pe64_layout {
  // Below 4 GiB, so the image stays at its linked base unless a case changes this or asks for
  // another one.
  uint64_t image_base = 0x10000000;
  // One page of 0x1000 for the headers and one for each of the two sections.
  uint32_t size_of_image = 0x3000;
  uint32_t pe_offset = 0x40;
  uint16_t machine = 0x8664;
  // Only the count written into the header; bytes() lays out two section headers whatever it says,
  // so a case can claim more sections than there are.
  uint16_t sections = 2;
  uint32_t import_rva = 0x2000;
  // Zero means no export directory, and bytes() then writes a directory size of 0 as well.
  uint32_t export_rva = 0;
  // A base relocation block at RVA 0x2100 for the pointer to .text's start
  // at 0x2180 (DIR64) and its low half copied at 0x2190 (HIGHLOW).
  bool relocations = false;
  uint16_t characteristics = 0x0022;  // executable, large-address aware

  // The optional header follows the 4-byte signature and the 20-byte COFF header: with the PE
  // header at 0x40 it starts at 0x58.
  static constexpr size_t optional_at(uint32_t pe_offset) { return pe_offset + 24; }

  // Builds the file from the current fields. Directory entries and pointers are RVAs while the
  // writes below use file offsets, so the two have to be kept in step: RVA 0x1000 is file offset
  // 0x200, and RVA 0x2000 is file offset 0x400.
  bytes_t bytes() const {
    // 0x200 bytes of headers followed by 0x200 bytes for each section. Starting from zeros also
    // supplies the string terminators, the null import descriptor and the ends of the import
    // tables.
    bytes_t b(0x600, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, pe_offset);
    // With a far pe_offset the headers would be written outside the buffer, so such a file keeps
    // only its MZ mark and e_lfanew. For 0x5f0 the sum is 0x7f0, above 0x600, and the bytes at
    // 0x5f0 stay zero, which is no PE signature.
    if (pe_offset + 0x200 > b.size())
      return b;
    std::memcpy(&b[pe_offset], "PE\0\0", 4);
    const size_t coff = pe_offset + 4;
    put16(b, coff, machine);
    put16(b, coff + 2, sections);
    // 112 fixed bytes of a PE32+ optional header plus 16 data directories of 8 bytes each.
    put16(b, coff + 16, 240);     // SizeOfOptionalHeader
    put16(b, coff + 18, characteristics);
    const size_t opt = optional_at(pe_offset);
    put16(b, opt, 0x20b);
    put32(b, opt + 16, 0x1000);  // AddressOfEntryPoint
    put32(b, opt + 20, 0x1000);  // BaseOfCode
    put64(b, opt + 24, image_base);
    put32(b, opt + 32, 0x1000);  // SectionAlignment
    put32(b, opt + 36, 0x200);   // FileAlignment
    put16(b, opt + 48, 6);       // MajorSubsystemVersion
    put32(b, opt + 56, size_of_image);
    put32(b, opt + 60, 0x200);  // SizeOfHeaders
    put16(b, opt + 68, 3);      // console
    put32(b, opt + 108, 16);    // NumberOfRvaAndSizes
    // The data directories start 112 bytes into the optional header, each an RVA followed by a
    // size: exports are entry 0, imports entry 1, and base relocations entry 5, at 112 + 5 * 8 =
    // 152.
    put32(b, opt + 112, export_rva);
    put32(b, opt + 116, export_rva ? 40 : 0);
    put32(b, opt + 120, import_rva);
    put32(b, opt + 124, 40);
    if (relocations) {
      put32(b, opt + 152, 0x2100);
      // The 8-byte block header and two 2-byte entries. The same size appears in the directory and
      // in the block itself.
      put32(b, opt + 156, 12);
      put32(b, 0x500, 0x2000);  // the page
      put32(b, 0x504, 12);      // the block's size
      // An entry holds its type in the top 4 bits and the offset within the page in the low 12.
      // Type 10 with 0x180 on page 0x2000 names RVA 0x2180, and type 3 with 0x190 names RVA
      // 0x2190.
      put16(b, 0x508, 0xA000 | 0x180);
      put16(b, 0x50a, 0x3000 | 0x190);
      // Both targets are written as linked at image_base. A base of 0x140000000 gives 0x140001000
      // here and, cut to 32 bits, 0x40001000 at 0x590.
      put64(b, 0x580, image_base + 0x1000);
      put32(b, 0x590, static_cast<uint32_t>(image_base + 0x1000));
    }
    // The section table follows the optional header directly. With the PE header at 0x40 it covers
    // 0x148 to 0x198, so both entries of 40 bytes end before .text's bytes at 0x200.
    const size_t table = opt + 240;
    const struct {
      const char *name;
      uint32_t rva, raw, flags;
    } layout[] = {{".text", 0x1000, 0x200, 0x60000020}, {".idata", 0x2000, 0x400, 0xC0000040}};
    for (size_t i = 0; i < 2; ++i) {
      const size_t at = table + 40 * i;
      // The name field is 8 bytes wide and padded with zeros, which the buffer already holds, so
      // the terminator need not be copied.
      std::memcpy(&b[at], layout[i].name, std::strlen(layout[i].name));
      put32(b, at + 8, 0x200);  // VirtualSize
      put32(b, at + 12, layout[i].rva);
      put32(b, at + 16, 0x200);  // SizeOfRawData
      put32(b, at + 20, layout[i].raw);
      put32(b, at + 36, layout[i].flags);
    }
    // .text: call 0x1010; ret; ...; 0x1010: jmp [rip + (0x2060 - 0x1016)]
    const uint8_t code[] = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC3};
    // The call's displacement counts from the next instruction: 0x1005 + 0x0B = 0x1010, the thunk.
    std::memcpy(&b[0x200], code, sizeof code);
    // The jump is 6 bytes long, so its displacement counts from 0x1016: 0x2060 - 0x1016 = 0x104A,
    // stored as 4A 10 00 00.
    const uint8_t thunk[] = {0xFF, 0x25, 0x4A, 0x10, 0x00, 0x00};
    std::memcpy(&b[0x210], thunk, sizeof thunk);
    // .idata: one descriptor and the null one; lookup table at 0x2040, address
    // table at 0x2060, the DLL's name at 0x2080, hint and name at 0x20a0.
    put32(b, 0x400, 0x2040);
    // A descriptor holds the lookup table's RVA at offset 0, the DLL name's at 12 and the address
    // table's at 16.
    put32(b, 0x400 + 12, 0x2080);
    put32(b, 0x400 + 16, 0x2060);
    // Before binding, the lookup and address tables hold the same entry, the RVA of the hint and
    // name. The 8 zero bytes after each one end the table.
    put64(b, 0x440, 0x20a0);
    put64(b, 0x460, 0x20a0);
    // Twelve characters without a terminator, which the zeroed buffer provides. The function's
    // name goes to 0x4a2, after its 2-byte hint at 0x4a0.
    std::memcpy(&b[0x480], "KERNEL32.dll", 12);
    std::memcpy(&b[0x4a2], "ExitProcess", 11);
    return b;
  }
};

// A table of names as plain text, to compare with a literal one.
std::map<uint32_t, std::string> texts(const std::map<uint32_t, sim::Name> &table) {
  std::map<uint32_t, std::string> plain;
  for (const auto &[ea, name] : table)
    plain.emplace(ea, name.str());
  return plain;
}

// The message that loading the bytes fails with; empty when they load.
std::string load_failure(const bytes_t &bytes) {
  // Only load_error becomes text. An exception of another type leaves this function and fails the
  // test, so a case also shows that the loader reports its problem in the expected way.
  try {
    sim::load_pe_bytes("forged.exe", bytes.data(), bytes.size());
  } catch (const sim::load_error &e) {
    return e.what();
  }
  return "";
}

TEST(LoadPe, HandLaidPe32PlusHasItsSectionsImportAndThunk) {
  const bytes_t bytes = pe64_layout{}.bytes();
  const sim::Image image = sim::load_pe_bytes("small.exe", bytes.data(), bytes.size());
  EXPECT_EQ(image.format, "PE");
  EXPECT_EQ(image.bitness, 64);
  EXPECT_EQ(image.entry, 0x10001000u);
  // Asserted rather than expected, because the lines below index both segments and would read past
  // the vector if one were absent.
  ASSERT_EQ(image.segments.size(), 2u);
  EXPECT_EQ(image.segments[0].name, ".text");
  EXPECT_TRUE(image.segments[0].executable);
  EXPECT_FALSE(image.segments[1].executable);
  EXPECT_EQ(image.segments[1].start, 0x10002000u);
  // Compares pointers, not contents: the segment has to refer to the bytes the image keeps, at
  // .text's raw offset.
  EXPECT_EQ(image.segments[0].data, image.file->data() + 0x200) << "a copy, not the file";
  EXPECT_EQ(texts(image.got_slots), (std::map<uint32_t, std::string>{{0x10002060, "ExitProcess"}}));
  EXPECT_EQ(texts(image.import_modules),
            (std::map<uint32_t, std::string>{{0x10002060, "kernel32.dll"}}));
  EXPECT_EQ(texts(image.plt_entries), (std::map<uint32_t, std::string>{{0x10001010, "ExitProcess"}}));
  ASSERT_EQ(image.functions.size(), 1u);
  EXPECT_EQ(image.functions[0].name, "start");
  EXPECT_EQ(image.functions[0].start, 0x10001000u);
  EXPECT_EQ(image.functions[0].end, 0x10001200u) << "no symbols: up to the section's end";
}

// Each case damages one thing in a file that otherwise loads. Layout fields are changed through
// `with`; damage that pe64_layout has no field for is written into a copy of the good bytes.
TEST(LoadPe, UserErrorsGiveOneLineNamingTheFileAndTheReason) {
  // Applies the change to a fresh layout, so no case inherits the damage of another.
  const auto with = [](auto change) {
    pe64_layout layout;
    change(layout);
    return layout.bytes();
  };
  const bytes_t good = pe64_layout{}.bytes();
  const auto cut = [&](size_t size) { return bytes_t(good.begin(), good.begin() + size); };
  bytes_t no_optional_header = good;
  // SizeOfOptionalHeader, 16 bytes into the COFF header that follows the signature at 0x40.
  put16(no_optional_header, 0x40 + 4 + 16, 0);
  bytes_t section_past_end = good;
  // The first section header is at 0x40 + 24 + 240 = 0x148, and its raw data pointer 20 bytes
  // further on. An offset of 0x10000 lies past the 0x600 bytes of the file.
  put32(section_past_end, 0x40 + 24 + 240 + 20, 0x10000);
  bytes_t descriptors_forever = good;
  // Overwrites the whole of .idata's file bytes, so no null descriptor is left there to end the
  // import directory.
  for (size_t at = 0x400; at < 0x600; at += 4)
    put32(descriptors_forever, at, 0x2080);
  bytes_t import_names_outside = good;
  // Redirects the lookup entry. The address in the expected message is 0x10000000 + 0x7FFF0000 +
  // 2, where the 2 steps over the hint.
  put64(import_names_outside, 0x440, 0x7FFF0000);
  bytes_t huge_exports = with([](pe64_layout &l) { l.export_rva = 0x2100; });
  // RVA 0x2100 is file offset 0x500, and the count of exported addresses stands 20 bytes into the
  // export directory.
  put32(huge_exports, 0x500 + 20, 0xFFFFFFF0);

  struct Case {
    const char *name;
    bytes_t bytes;
    // Searched for as a substring, so a case may give only the part of the message that matters to
    // it, such as "bad PE file (".
    const char *reason;
  };
  const Case cases[] = {
      {"empty", {}, "empty file"},
      {"no MZ", bytes_t(good.begin() + 2, good.end()), "not a PE file (no MZ header)"},
      {"DOS header cut", cut(0x20), "truncated PE (DOS header past end of file)"},
      {"e_lfanew past the end", with([](pe64_layout &l) { l.pe_offset = 0x100000; }),
       "truncated PE (e_lfanew 0x100000 past end of file)"},
      {"no PE signature", with([](pe64_layout &l) { l.pe_offset = 0x5f0; }),
       "not a PE file (no PE signature at e_lfanew 0x5f0)"},
      {"optional header cut", cut(0x80), "bad PE file ("},
      {"section table past the end", with([](pe64_layout &l) { l.sections = 0x4000; }),
       "bad PE file ("},
      {"no optional header", no_optional_header, "bad PE file ("},
      {"foreign machine", with([](pe64_layout &l) { l.machine = 0xAA64; }),
       "unsupported machine AArch64 (only i386 and x86-64)"},
      {"i386 in PE32+", with([](pe64_layout &l) { l.machine = 0x14c; }),
       "unsupported machine i386 in a PE32+ header"},
      {"no base leaves room", with([](pe64_layout &l) {
         // The linked base is above 4 GiB, and the default base has no room either: 0x400000 +
         // 0xFFF00000 = 0x100300000.
         l.image_base = 0x140000000;
         l.size_of_image = 0xFFF00000;
       }),
       "image base 0x140000000 does not fit in 32 bits, nor an image of 0xfff00000 bytes at 0x400000"},
      {"SizeOfImage above 4 GiB", with([](pe64_layout &l) { l.size_of_image = 0xFFF00000; }),
       "image base 0x10000000 does not fit in 32 bits, nor an image of 0xfff00000 bytes at "
       "0x400000"},
      {"section data past the end", section_past_end,
       "truncated PE (section .text past end of file)"},
      {"import directory outside", with([](pe64_layout &l) { l.import_rva = 0x7000000; }),
       "bad PE file ("},
      {"import directory without end", descriptors_forever, " is outside the image"},
      {"import name outside", import_names_outside, "import name at 0x8fff0002 is outside the image"},
      {"export count above the file size", huge_exports, "more than the file holds"},
  };
  for (const Case &c : cases) {
    const std::string message = load_failure(c.bytes);
    // rfind with position 0 tests for a prefix: it matches at the very start or not at all. An
    // empty message, meaning the file loaded, fails here too.
    EXPECT_EQ(message.rfind("forged.exe: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
  }
}

// An image whose linked base leaves 32 bits goes to the default base for its
// kind, or to the one asked for; its relocations follow it and its header
// names the new base.
TEST(LoadPe, ImageMovesToABaseThatFits) {
  struct Case {
    const char *name;
    uint64_t linked;
    // Tells an EXE from a DLL: 0x2022 is 0x0022 with the DLL bit 0x2000 set, which selects the
    // other default base.
    uint16_t characteristics;
    std::optional<uint32_t> asked;
    uint32_t want_base;
  };
  const Case cases[] = {
      {"EXE above 4 GiB", 0x140000000, 0x0022, std::nullopt, 0x00400000},
      {"DLL above 4 GiB", 0x180000000, 0x2022, std::nullopt, 0x10000000},
      {"EXE above 4 GiB, --base", 0x140000000, 0x0022, 0x30000000, 0x30000000},
      {"an image that fits, --base", 0x10000000, 0x0022, 0x00400000, 0x00400000},
      {"an image that fits stays", 0x10000000, 0x0022, std::nullopt, 0x10000000},
  };
  for (const Case &c : cases) {
    pe64_layout layout;
    layout.image_base = c.linked;
    layout.characteristics = c.characteristics;
    // Without the relocation block there would be no pointers for the checks on 0x2180 and 0x2190
    // to follow.
    layout.relocations = true;
    const bytes_t bytes = layout.bytes();
    sim::PeLoadOptions options;
    options.base = c.asked;
    const sim::Image image = sim::load_pe_bytes("moved.exe", bytes.data(), bytes.size(), options);
    // linked_base keeps the full 64-bit value from the file even after a move, while image_base is
    // where the image now lies.
    EXPECT_EQ(image.linked_base, c.linked) << c.name;
    EXPECT_EQ(image.image_base, c.want_base) << c.name;
    EXPECT_EQ(image.rebased(), c.linked != c.want_base) << c.name;
    // The block has one DIR64 and one HIGHLOW entry, so a move changes two addresses; an image
    // that stays put changes none.
    EXPECT_EQ(image.moved_addresses, image.rebased() ? 2u : 0u) << c.name;
    EXPECT_EQ(image.entry, c.want_base + 0x1000) << c.name;
    ASSERT_EQ(image.segments.size(), 2u) << c.name;
    EXPECT_EQ(image.segments[1].start, c.want_base + 0x2000) << c.name;
    EXPECT_EQ(texts(image.got_slots), (std::map<uint32_t, std::string>{{c.want_base + 0x2060, "ExitProcess"}}))
        << c.name;
    EXPECT_EQ(texts(image.plt_entries), (std::map<uint32_t, std::string>{{c.want_base + 0x1010, "ExitProcess"}}))
        << c.name;
    // From 0x140000000 to 0x400000 the stored 0x140001000 becomes 0x401000. The 32-bit copy wraps
    // to the same place: 0x40001000 + 0xC0400000 = 0x100401000, of which the low 32 bits are
    // 0x00401000.
    EXPECT_EQ(image.read64(c.want_base + 0x2180), uint64_t(c.want_base) + 0x1000) << c.name;
    EXPECT_EQ(image.read32(c.want_base + 0x2190), c.want_base + 0x1000) << c.name;
    // The file the image keeps says where it is, for a second reader.
    uint64_t header_base = 0;
    // ImageBase is the 8-byte field 24 bytes into a PE32+ optional header; the argument 0x40
    // repeats the layout's default pe_offset.
    std::memcpy(&header_base, image.file->data() + pe64_layout::optional_at(0x40) + 24, 8);
    EXPECT_EQ(header_base, c.want_base) << c.name;
    if (image.rebased()) {
      EXPECT_NE(image.file->data(), nullptr);
      EXPECT_EQ(image.segments[0].data, image.file->data() + 0x200) << c.name << ": in the copy";
    }
  }
}

TEST(LoadPe, AskedBaseIsChecked) {
  struct Case {
    uint32_t base;
    const char *reason;
  };
  const Case cases[] = {
      {0x00401000, "forged.exe: base 0x401000 is no multiple of 0x10000"},
      {0xFFFF0000, "forged.exe: an image of 0x20000 bytes does not fit in 32 bits at base 0xffff0000"},
  };
  pe64_layout layout;
  // Large enough to overrun the top base: 0xFFFF0000 + 0x20000 = 0x100010000. The default 0x3000
  // bytes would fit there, and the second case would load.
  layout.size_of_image = 0x20000;
  const bytes_t bytes = layout.bytes();
  for (const Case &c : cases) {
    sim::PeLoadOptions options;
    options.base = c.base;
    try {
      sim::load_pe_bytes("forged.exe", bytes.data(), bytes.size(), options);
      // Records the failure without leaving the test, so the remaining case still runs.
      ADD_FAILURE() << "loaded at " << c.base;
    } catch (const sim::load_error &e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

TEST(LoadPe, MissingFileIsNamed) {
  try {
    sim::load_pe("/nonexistent/program.exe");
    FAIL() << "loaded a missing file";
  } catch (const sim::load_error &e) {
    EXPECT_STREQ(e.what(), "/nonexistent/program.exe: no such file");
  }
}

// Base of the tests that need the cross-compiled example. A skip in SetUp keeps the test body from
// running, so the bodies use the example's path without checking it again.
class MingwExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!*pe_example_path)
      GTEST_SKIP() << "no MinGW cross compiler";
  }
};

// The flags used here select the section headers (-h), the file header (-f), the PE headers with
// the import tables (-p) and the disassembly (-d).
std::vector<std::string> objdump(const char *flag, const char *path) {
  return output_lines(std::string(mingw_objdump_path) + " " + flag + " " + path);
}

TEST_F(MingwExample, SectionsAndEntryAsObjdumpShowsThem) {
  const sim::Image image = sim::load_pe(pe_example_path);
  EXPECT_EQ(image.bitness, 32);
  // "  0 .text         00007334  00401000  00401000  00000600  2**2"
  const std::regex header(R"(^\s*\d+\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s)");
  size_t sections = 0;
  const std::vector<std::string> lines = objdump("-h", pe_example_path);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines that are not section rows, such as titles and the flags under each section, do not
    // match and are passed over.
    std::smatch m;
    if (!std::regex_search(lines[i], m, header))
      continue;
    ++sections;
    // Group 2 is the size and group 3 the address: the sample line gives 0x7334 bytes at 0x401000.
    const uint32_t start = static_cast<uint32_t>(std::stoul(m[3], nullptr, 16));
    const sim::Segment *segment = image.segment_at(start);
    ASSERT_NE(segment, nullptr) << m[1];
    EXPECT_EQ(segment->name, m[1]);
    EXPECT_EQ(segment->start, start);
    EXPECT_EQ(segment->size, std::stoul(m[2], nullptr, 16)) << m[1];
    // objdump prints a section's flags on the line after its row, so CODE is looked for there; the
    // bound covers a row that comes last.
    const bool code = i + 1 < lines.size() && lines[i + 1].find("CODE") != std::string::npos;
    EXPECT_EQ(segment->executable, code) << m[1];
  }
  // The loop only shows that objdump's sections are in the image; equal counts show that the image
  // has no others.
  EXPECT_EQ(sections, image.segments.size());
  for (const std::string &line : objdump("-f", pe_example_path)) {
    // The prefix is 14 characters long, and stoul with base 16 accepts the 0x that follows it.
    if (line.rfind("start address ", 0) == 0) {
      EXPECT_EQ(image.entry, std::stoul(line.substr(14), nullptr, 16));
    }
  }
}

TEST_F(MingwExample, FunctionsAreTheCodeSymbolsNmLists) {
  const sim::Image image = sim::load_pe(pe_example_path);
  size_t checked = 0, labels = 0;
  for (const std::string &line : output_lines(std::string(mingw_nm_path) + " " + pe_example_path)) {
    std::istringstream words(line);
    std::string address, type, name;
    // An undefined symbol has no address column, so its words shift left and `name` stays empty;
    // the test below then drops it.
    words >> address >> type >> name;
    // Section symbols (".text") and data are not functions.
    if ((type != "T" && type != "t") || name.empty() || name[0] == '.')
      continue;
    const uint32_t start = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    // An untyped label (nm does not tell) is a name in code, no function of its own.
    const auto label = std::find_if(
        image.code_labels.begin(), image.code_labels.end(),
        [&](const sim::ImageFunction &l) { return l.start == start && l.name == name; });
    if (label != image.code_labels.end()) {
      ++labels;
      continue;
    }
    // The start is compared as well, so a function that merely covers the address does not pass
    // for the one nm lists.
    const sim::ImageFunction *function = image.function_at(start);
    ASSERT_NE(function, nullptr) << name;
    EXPECT_EQ(function->start, start) << name;
    EXPECT_EQ(image.function_named(name), function) << name;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
  // Keeps the label branch from excusing everything: if most symbols came out as labels, the
  // comparisons above would hardly run.
  EXPECT_LT(labels, checked / 4) << "most code symbols are typed functions";
  for (const char *name : {"_count_up", "_nested", "_string_length", "_find_first", "_two_entries",
                           "_main", "_mainCRTStartup"})
    EXPECT_NE(image.function_named(name), nullptr) << name;
  for (const sim::ImageFunction &function : image.functions)
    EXPECT_NE(function.name[0], '.') << "a section name as a function's: " << function.name;
  // Functions must be in address order, not empty and not overlapping, though gaps are allowed.
  // Writing the bound as i + 1 < size avoids the wrap that size - 1 would have on an empty list.
  for (size_t i = 0; i + 1 < image.functions.size(); ++i) {
    EXPECT_LT(image.functions[i].start, image.functions[i].end);
    EXPECT_LE(image.functions[i].end, image.functions[i + 1].start);
  }
}

// Without symbols the loader has only the entry point to name, and that one function runs to the
// end of its segment. The imports come from the import directory, which stripping leaves in place,
// so they must equal those of the unstripped program.
TEST_F(MingwExample, StrippedCopyHasItsEntryAsStart) {
  const sim::Image image = sim::load_pe(pe_stripped_path);
  ASSERT_EQ(image.functions.size(), 1u);
  EXPECT_EQ(image.functions[0].name, "start");
  EXPECT_EQ(image.functions[0].start, image.entry);
  EXPECT_EQ(image.functions[0].end, image.segment_at(image.entry)->end());
  EXPECT_EQ(image.got_slots, sim::load_pe(pe_example_path).got_slots);
}

TEST_F(MingwExample, ImportsAndThunksAsObjdumpShowsThem) {
  const sim::Image image = sim::load_pe(pe_example_path);
  // objdump prints the first thunk as an RVA, while got_slots is keyed by address, so the base is
  // added.
  const uint32_t image_base = 0x400000;
  // "\tDLL Name: KERNEL32.dll" after the descriptor line whose last column is
  // the first thunk; then "\te204\t  277  DeleteCriticalSection", one per slot.
  const std::regex descriptor(R"(^\s*[0-9a-f]{8}\s+[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8}))");
  const std::regex member(R"(^\t[0-9a-f]+\t\s*\d+\s+(\S+))");
  std::string module;
  uint32_t slot = 0;
  size_t imports = 0;
  // Works as a small state machine: a descriptor line sets the slot, the DLL line sets the module,
  // and each member line checks the current slot and steps to the next. A first thunk of 0000e170
  // gives slot 0x40e170, then 0x40e174.
  for (const std::string &line : objdump("-p", pe_example_path)) {
    std::smatch m;
    if (std::regex_search(line, m, descriptor)) {
      slot = image_base + static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    } else if (line.find("DLL Name: ") != std::string::npos) {
      module = line.substr(line.find("DLL Name: ") + 10);
      // The loader reports module names in lower case. The cast to unsigned char is needed because
      // tolower is undefined for negative values other than EOF.
      for (char &c : module)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!module.empty() && std::regex_search(line, m, member)) {
      // A missing slot compares as an empty string and fails that one check, where a bare at()
      // would throw and end the test.
      EXPECT_EQ(image.got_slots.count(slot) ? image.got_slots.at(slot) : "", m[1].str());
      EXPECT_EQ(image.import_modules.count(slot) ? image.import_modules.at(slot) : "", module);
      // Import slots of a 32-bit image are 4 bytes wide.
      slot += 4;
      ++imports;
    }
  }
  // Together with the loop this makes the match exact: each member objdump lists is in the image,
  // and the image holds no more than those.
  EXPECT_EQ(imports, image.got_slots.size());
  EXPECT_GT(imports, 20u);
  std::set<std::string> modules;
  for (const auto &entry : image.import_modules)
    modules.insert(entry.second);
  EXPECT_EQ(modules, (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));

  // "  408110:\tff 25 70 e1 40 00    \tjmp    *0x40e170"
  const std::regex thunk(R"(^\s*([0-9a-f]+):\s+ff 25 [0-9a-f ]+\s+jmp\s+\*0x([0-9a-f]+))");
  size_t thunks = 0;
  for (const std::string &line : objdump("-d", pe_example_path)) {
    std::smatch m;
    if (!std::regex_search(line, m, thunk))
      continue;
    const uint32_t at = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    const uint32_t target = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    // The same instruction form can jump through memory that is no import slot; such a jump is not
    // counted as a thunk.
    if (!image.got_slots.count(target))
      continue;
    const std::string *name = image.plt_name(at);
    ASSERT_NE(name, nullptr) << std::hex << at;
    EXPECT_EQ(*name, image.got_slots.at(target));
    ++thunks;
  }
  EXPECT_EQ(thunks, image.plt_entries.size());
  EXPECT_GT(thunks, 10u);
}

TEST_F(MingwExample, FlowOfTheLoopsIsBuilt) {
  const sim::Image image = sim::load_pe(pe_example_path);
  for (const char *name : {"_count_up", "_nested", "_string_length", "_find_first", "_two_entries"}) {
    const sim::ImageFunction *function = image.function_named(name);
    ASSERT_NE(function, nullptr) << name;
    const sim::FunctionFlow flow = sim::analyze_function(image, *function, false);
    bool back_edge = false;
    // A successor whose number is not above the block's own counts as a back edge, including a
    // block that leads to itself. Negative successors name no block and are left out before the
    // cast to size_t, which would make them huge.
    for (size_t b = 0; b < flow.blocks.size(); ++b)
      for (int s : flow.blocks[b].successors)
        back_edge |= s >= 0 && static_cast<size_t>(s) <= b;
    EXPECT_TRUE(back_edge) << name << " has no loop";
  }
}

TEST(LoadPe, BigWineDll) {
  if (!*pe_dll_path)
    GTEST_SKIP() << "no Wine i386 DLL";
  // The time is printed for the reader and never checked, so a slow machine does not fail the
  // test.
  const auto begin = std::chrono::steady_clock::now();
  const sim::Image image = sim::load_pe(pe_dll_path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%s: %zu functions, %zu imports, %zu thunks, %zu bytes, loaded in %.3f s\n",
              pe_dll_path, image.functions.size(), image.got_slots.size(), image.plt_entries.size(),
              image.file->size(), seconds);
  EXPECT_GE(image.file->size(), 2u << 20);
  EXPECT_GT(image.functions.size(), 1000u);
  EXPECT_FALSE(image.got_slots.empty());
  EXPECT_FALSE(image.plt_entries.empty());
  // Takes every 97th function as a sample. Since 97 is odd, the last argument alternates between
  // true and false. Nothing is compared: the analysis only has to return without throwing.
  for (size_t i = 0; i < image.functions.size(); i += 97)
    sim::analyze_function(image, image.functions[i], i % 2 == 0);
}

// What the image says of each function, label or object, in its order.
std::vector<std::string> described(const std::vector<sim::ImageFunction> &functions) {
  // One line holds the decimal range, the name, the source as a number and then the aliases in
  // order, so comparing two vectors of lines compares all of these at once and prints readable
  // differences. A range 0x1000 to 0x1200 reads "4096-4608".
  std::vector<std::string> lines;
  for (const sim::ImageFunction &f : functions) {
    std::string line = std::to_string(f.start) + "-" + std::to_string(f.end) + " " + f.name.str() +
                       " " + std::to_string(static_cast<int>(f.source));
    for (const sim::Name &alias : f.aliases)
      line += " " + alias.str();
    lines.push_back(line);
  }
  return lines;
}

// The symbol table, the exports, the thunks and the relocations are read on
// several threads: the image is the one a single thread reads, in every order.
TEST(LoadPe, ThreadsReadTheImageOneThreadReads) {
  if (!*pe_dll_path)
    GTEST_SKIP() << "no Wine i386 DLL";
  sim::set_thread_count(1);
  const sim::Image alone = sim::load_pe(pe_dll_path);
  sim::set_thread_count(8);
  const sim::Image spread = sim::load_pe(pe_dll_path);
  // Reset before the first assertion, because a failed ASSERT leaves the test at once and would
  // otherwise keep 8 threads set for the tests that follow.
  sim::set_thread_count(0);
  // The comparison means little on a small table, so the DLL must have enough symbols for the work
  // to be divided.
  ASSERT_GT(alone.code_labels.size() + alone.data_objects.size(), 4096u) << "several spans of symbols";
  EXPECT_EQ(described(spread.functions), described(alone.functions));
  EXPECT_EQ(described(spread.code_labels), described(alone.code_labels));
  EXPECT_EQ(described(spread.data_objects), described(alone.data_objects));
  EXPECT_EQ(texts(spread.plt_entries), texts(alone.plt_entries));
  // The sizes must agree before the loop indexes both vectors with one counter.
  ASSERT_EQ(spread.code_pointers.size(), alone.code_pointers.size());
  for (size_t i = 0; i < alone.code_pointers.size(); ++i) {
    EXPECT_EQ(spread.code_pointers[i].at, alone.code_pointers[i].at);
    EXPECT_EQ(spread.code_pointers[i].target, alone.code_pointers[i].target);
  }
}

}  // namespace

namespace {

sim::Image load_forged(const forged::bytes_t &bytes) {
  return sim::load_pe_bytes("forged.exe", bytes.data(), bytes.size());
}

// Every name of the table is the first one's shared copy.
template <class Table>
bool all_shared(const Table &table) {
  // Compares each entry with the first. On an empty table the predicate is not called, so begin()
  // is not dereferenced and the answer is true; the callers therefore assert the table's size
  // beforehand.
  return std::all_of(table.begin(), table.end(),
                     [&](const auto &entry) { return entry.second.shares(table.begin()->second); });
}

}  // namespace

// A PE32 with one .text section of 0x30000 bytes and a COFF symbol table of
// `count` functions, "f0".."fN" at .text + 2 * i; every 1000th is followed by
// an auxiliary record, which names nothing.
forged::bytes_t pe_with_symbols(uint32_t count) {
  forged::pe_file pe;
  pe.bitness = 32;
  // The functions lie 2 bytes apart, so 0x30000 bytes have room for 98304 of them; the 70000 used
  // below reach 140000.
  pe.sections = {{".text", 0x1000, 0x30000, forged::bytes_t(0x30000, 0xC3), 0x60000020}};
  forged::bytes_t b = pe.bytes();
  const size_t table = b.size();
  // Counts auxiliary records too, as the COFF header's symbol count does: 70000 functions make
  // 70070 records.
  uint32_t records = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const bool aux = i % 1000 == 0;
    forged::bytes_t symbol(18, 0);
    const std::string name = "f" + std::to_string(i);
    // A COFF symbol is 18 bytes, and a name of up to 8 characters stands in its first 8. "f69999"
    // fits, so no name needs the string table.
    std::memcpy(symbol.data(), name.data(), name.size());
    // The value is an offset within the symbol's section, not an RVA.
    put32(symbol, 8, 2 * i);
    put16(symbol, 12, 1);     // .text
    put16(symbol, 14, 0x20);  // a function
    symbol[16] = 2;           // external
    // The number of auxiliary records that follow; a reader has to step over them to reach the
    // next symbol.
    symbol[17] = aux ? 1 : 0;
    b.insert(b.end(), symbol.begin(), symbol.end());
    if (aux)
      b.insert(b.end(), 18, 0);
    records += aux ? 2 : 1;
  }
  // The string table's size field counts its own 4 bytes, so an empty table has size 4.
  b.insert(b.end(), {4, 0, 0, 0});  // the string table: its size alone
  // The table's file offset and record count go into the COFF header at offsets 8 and 12. They can
  // only be filled in now, because the table is appended behind the finished file.
  put32(b, 0x40 + 4 + 8, static_cast<uint32_t>(table));
  put32(b, 0x40 + 4 + 12, records);
  return b;
}

// A symbol table read in batches and spans on several threads gives each
// function once, in order, whatever the thread count.
TEST(LoadPe, LargeSymbolTableIsReadWhole) {
  constexpr uint32_t count = 70000;
  const forged::bytes_t bytes = pe_with_symbols(count);
  for (const unsigned threads : {1u, 8u}) {
    sim::set_thread_count(threads);
    const sim::Image image = sim::load_pe_bytes("symbols.exe", bytes.data(), bytes.size());
    ASSERT_EQ(image.functions.size(), count) << threads << " threads";
    // A sample is enough to notice a shift: an auxiliary record taken for a function, or one lost
    // between spans, would move every later index. Function 997, for example, is record 998. The
    // last function is checked separately because the steps of 997 miss it.
    for (uint32_t i = 0; i < count; i += 997) {
      EXPECT_EQ(image.functions[i].name, "f" + std::to_string(i)) << threads << " threads";
      EXPECT_EQ(image.functions[i].start, 0x10001000u + 2 * i) << threads << " threads";
    }
    EXPECT_EQ(image.functions.back().name, "f" + std::to_string(count - 1));
  }
  sim::set_thread_count(0);
}

// A name that many slots or exports carry is one shared copy, cut at
// max_name_length; aliases at one start are kept once each in linear time.
TEST(LoadPe, ForgedNamesAreSharedPerDistinctText) {
  const sim::Image imports = load_forged(forged::pe_import_names());
  ASSERT_EQ(imports.got_slots.size(), 250000u);
  EXPECT_TRUE(all_shared(imports.got_slots));
  // Exactly the limit, which shows that the forged name was cut and not refused.
  EXPECT_EQ(imports.got_slots.begin()->second.size(), sim::max_name_length);
  ASSERT_EQ(imports.import_modules.size(), 250000u);
  EXPECT_TRUE(all_shared(imports.import_modules));
  EXPECT_EQ(imports.import_modules.begin()->second, "kernel32.dll");

  const sim::Image exports = load_forged(forged::pe_export_names());
  ASSERT_EQ(exports.functions.size(), 50000u);
  for (const sim::ImageFunction &f : exports.functions)
    EXPECT_TRUE(f.name.shares(exports.functions.front().name)) << std::hex << f.start;

  const sim::Image aliases = load_forged(forged::pe_export_aliases());
  ASSERT_EQ(aliases.functions.size(), 1u);
  EXPECT_EQ(aliases.functions[0].name, "ordinal_0");
  // All 100000 exports share one start, so one gives the function its name and the others become
  // its aliases.
  EXPECT_EQ(aliases.functions[0].aliases.size(), 99999u);
}
