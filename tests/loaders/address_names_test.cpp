// Strings, data symbols and code addresses named where an operand points at them: a
// table of forged segments for string_at, and rows of real instructions of
// the C library and Wine's crypt32 (skipped where they are not installed).
#include "address_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "instruction_set.hpp"
#include "loaders_fixtures.hpp"
#include "pe_fixtures.hpp"

namespace {

using sim::Image;
using sim::Segment;

// One segment of `bytes` at 0x1000 (executable or not) in an image of `format`.
struct Forged {
  std::vector<uint8_t> bytes;
  Image image;
  Forged(std::vector<uint8_t> data, const char *format, bool executable, uint32_t zero_fill = 0)
      : bytes(std::move(data)) {
    image.format = format;
    Segment s;
    s.name = ".rdata";
    s.start = 0x1000;
    s.stored = static_cast<uint32_t>(bytes.size());
    s.size = s.stored + zero_fill;
    s.data = bytes.data();
    s.executable = executable;
    image.segments.push_back(s);
  }
};

std::vector<uint8_t> text_bytes(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> utf16(const std::string &text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

TEST(StringAt, WhatIsAStringAndHowItIsQuoted) {
  const std::string sixty_one(61, 'a');
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *format;
    bool executable;
    uint32_t at;
    std::optional<std::string> want;
    uint32_t zero_fill = 0;  // bytes past the segment's file bytes
  };
  const Case cases[] = {
      {"a C string", text_bytes(std::string("hello\0", 6)), "ELF", false, 0x1000, "\"hello\""},
      {"from its middle", text_bytes(std::string("hello\0", 6)), "ELF", false, 0x1001, "\"ello\""},
      {"three characters are no string", text_bytes(std::string("abc\0", 4)), "ELF", false, 0x1000,
       std::nullopt},
      {"escapes", text_bytes(std::string("%s \"x\"\n\0", 9)), "ELF", false, 0x1000,
       "\"%s \\\"x\\\"\\n\""},
      {"a control byte ends the hope", text_bytes(std::string("ab\x01" "cdef\0", 8)), "ELF", false,
       0x1000, std::nullopt},
      {"no NUL before the segment ends", text_bytes("abcdef"), "ELF", false, 0x1000, std::nullopt},
      {"the zero fill is its NUL", text_bytes("abcdef"), "ELF", false, 0x1000, "\"abcdef\"", 16},
      {"in code it is code", text_bytes(std::string("hello\0", 6)), "ELF", true, 0x1000,
       std::nullopt},
      {"past 60 characters", text_bytes(sixty_one + '\0'), "ELF", false, 0x1000,
       "\"" + std::string(60, 'a') + "...\""},
      {"UTF-16 in a PE image", [] { auto b = utf16("CertFindAttribute"); b.push_back(0); b.push_back(0); return b; }(),
       "PE", false, 0x1000, "L\"CertFindAttribute\""},
      {"UTF-16 is not read in an ELF image", [] { auto b = utf16("Cert"); b.push_back(0); b.push_back(0); return b; }(),
       "ELF", false, 0x1000, std::nullopt},
      {"outside every segment", text_bytes(std::string("hello\0", 6)), "ELF", false, 0x2000,
       std::nullopt},
  };
  for (const Case &c : cases) {
    Forged forged(c.bytes, c.format, c.executable, c.zero_fill);
    EXPECT_EQ(sim::string_at(forged.image, c.at), c.want) << c.name;
  }
}

// Instructions of installed binaries, as the listing words them.
TEST(OperandNames, StringsAndCodeAddressesInRealCode) {
  const std::string crypt32 = "/usr/lib/i386-linux-gnu/wine/i386-windows/crypt32.dll";
  struct Row {
    std::string path;
    uint32_t at;
    const char *want;
  };
  const Row rows[] = {
      {crypt32, 0x68cc798a, "mov dword ptr [esp+0x8], 0x68d28584  ; \"CertFindAttribute\""},
      {crypt32, 0x68cc7982, "mov dword ptr [esp+0xc], 0x68d279d2  ; \"%s %ld %p\\n\""},
      {crypt32, 0x68cc795b, "mov eax, 0x68d27811  ; \"(invalid)\""},
      // An immediate that holds a function's start names it.
      {crypt32, 0x68cc5370, "mov eax, _BinaryToBase64A  ; 0x68cc3f20"},
      {libc_path, 0x34e93, "lea rsi, [0x19aa90]  ; \"%s%s%s:%u: %s%sAssertion `%s' failed.\\n%n\""},
      // UTF-16 in a PE image.
      {"/usr/lib/i386-linux-gnu/wine/i386-windows/ole32.dll", 0x66387257,
       "mov dword ptr [esp], 0x66434f60  ; L\"ole32\""},
      // A COFF data symbol of a PE image names its object.
      {"/usr/lib/i386-linux-gnu/wine/i386-windows/ole32.dll", 0x663af9d6,
       "test byte ptr [___wine_dbch_ole], 0x8  ; 0x66432270"},
      // i386 PIC code's get-PC thunk, which no symbol names in a stripped
      // library, by the name its toolchain gives it.
      {"/usr/lib/i386-linux-gnu/libz.so.1", 0x2a31, "call __x86.get_pc_thunk.bx  ; 0x2340"},
      // A memory operand relative to the GOT register that the function's
      // prologue set (call __x86.get_pc_thunk.bx; add ebx, ...) names its
      // address; once the register is written over, nothing is claimed.
      {libc32_path, 0x37c27, "fld qword ptr [ebx-0x5e444]  ; 0x1bebb0"},
      {libc32_path, 0x3c8a1, "mov eax, dword ptr [eax-0x20]  ; __environ@got"},
      {libc32_path, 0x3c8ab, "mov ebp, dword ptr [eax]"},
      // A data symbol keeps its name; the string there follows its address.
      {libc_path, 0x34e9e, "lea rdi, [_libc_intl_domainname]  ; 0x195e70, \"libc\""},
  };
  int checked = 0;
  std::string last_path;
  std::optional<Image> image;
  for (const Row &row : rows) {
    if (!std::ifstream(row.path))
      continue;
    if (row.path != last_path) {
      // As the listings load it: discovery names what no symbol does.
      image.emplace(sim::load_binary(row.path));
      sim::discover_functions(*image);
      last_path = row.path;
    }
    const std::optional<sim::Instruction> insn = sim::decode_at(*image, row.at);
    ASSERT_TRUE(insn) << row.path << " at " << std::hex << row.at;
    EXPECT_EQ(insn->text, row.want) << row.path << " at " << std::hex << row.at;
    ++checked;
  }
  if (checked == 0)
    GTEST_SKIP() << "neither crypt32 nor the C library is installed";
}

// The example's PE build names its global as its ELF build does: COFF data
// symbols are the image's data objects.
TEST(OperandNames, TheExamplesPeBuildNamesItsData) {
  if (!std::ifstream(pe_example_path))
    GTEST_SKIP() << "no PE build of the example";
  const Image image = sim::load_binary(pe_example_path);
  const sim::ImageFunction *nested = image.function_named("_nested");
  ASSERT_NE(nested, nullptr);
  bool named = false;
  for (const sim::Instruction &insn :
       sim::instruction_set_of(image).disassemble(image, nested->start, nested->end))
    named = named || insn.text.find("dword ptr [_sink]") != std::string::npos;
  EXPECT_TRUE(named) << "no instruction of _nested names _sink";
}

}  // namespace
