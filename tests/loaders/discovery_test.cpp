#include "discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "forged_images.hpp"
#include "frame_records.hpp"
#include "loaders_fixtures.hpp"
#include "pe_fixtures.hpp"
#include "pe_image.hpp"

namespace {

std::map<uint32_t, std::string> starts(const sim::Image &image) {
  std::map<uint32_t, std::string> named;
  for (const sim::ImageFunction &function : image.functions)
    named.emplace(function.start, function.name);
  return named;
}

// A .text segment at 0x1000 over code, which must outlive it.
sim::Segment text_at_0x1000(const std::vector<uint8_t> &code) {
  sim::Segment text;
  text.name = ".text";
  text.start = 0x1000;
  text.size = text.stored = static_cast<uint32_t>(code.size());
  text.data = code.data();
  text.executable = true;
  return text;
}

std::string sub_name(uint32_t start) {
  char text[16];
  std::snprintf(text, sizeof text, "sub_%08x", start);
  return text;
}

// The functions of a stripped example are those of its original: every
// symbol's start, and the same starts on both after discovery; the unnamed
// ones are sub_ and their start, main keeps its name.
TEST(DiscoverFunctions, StrippedExamplesFindWhatTheSymbolTableHas) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    sim::Image original = sim::load_elf(e.path);
    sim::Image stripped = sim::load_elf(e.stripped_path);
    const std::map<uint32_t, std::string> symbols = starts(original);
    ASSERT_GT(symbols.size(), starts(stripped).size()) << "the copy is not stripped";
    sim::discover_functions(original);
    const sim::DiscoveryStats stats = sim::discover_functions(stripped);
    const std::map<uint32_t, std::string> found = starts(stripped);

    for (const auto &[start, name] : symbols) {
      auto hit = found.find(start);
      ASSERT_NE(hit, found.end()) << name << " at " << std::hex << start << " not found";
      if (name == "main") {
        EXPECT_EQ(hit->second, "main");
      }
    }
    std::set<uint32_t> with_symbols, without;
    for (const sim::ImageFunction &function : original.functions)
      with_symbols.insert(function.start);
    for (const auto &[start, name] : found) {
      without.insert(start);
      EXPECT_TRUE(name == sub_name(start) || !symbols.count(start) || name == symbols.at(start) ||
                  name == "main" || name == "_start")
          << name << " at " << std::hex << start;
    }
    EXPECT_EQ(without, with_symbols);
    // Executables pass main to __libc_start_main; a shared object has no start routine.
    const bool executable = std::string(e.name).find("shared") == std::string::npos;
    EXPECT_EQ(stats.main.has_value(), executable);
    EXPECT_TRUE(std::is_sorted(stripped.functions.begin(), stripped.functions.end(),
                               [](const sim::ImageFunction &a, const sim::ImageFunction &b) {
                                 return a.start < b.start;
                               }));
  }
}

// Stripped packaged programs keep only their exports; the frame records and
// calls give back the rest.
TEST(DiscoverFunctions, StrippedPackagedProgramHasMainAndItsFrameRecords) {
  const char *const path = "/usr/bin/python3.11";
  if (!std::fopen(path, "rb"))
    GTEST_SKIP() << path << " is not installed";
  sim::Image image = sim::load_elf(path);
  const size_t records = sim::frame_ranges(image).size();
  const size_t exported = image.functions.size();
  const sim::DiscoveryStats stats = sim::discover_functions(image);
  ASSERT_TRUE(stats.main.has_value());
  const sim::ImageFunction *main_function = image.function_named("main");
  ASSERT_NE(main_function, nullptr);
  EXPECT_EQ(main_function->start, *stats.main);
  EXPECT_GT(records, exported * 2);
  EXPECT_GE(image.functions.size(), records * 95 / 100);
  EXPECT_EQ(stats.analyzed, image.functions.size()) << "each function decoded once";
}

// A PE32+ without symbols: its .pdata entries, its entry and a call give back
// the starts that its COFF symbols name, and a .pdata entry gives its extent.
TEST(DiscoverFunctions, StrippedPe32PlusFromItsExceptionDirectory) {
  if (!*pdata_example_path)
    GTEST_SKIP() << "no clang and lld-link to build the PE32+ example";
  const sim::Image with_symbols = sim::load_pe(pdata_example_path);
  sim::Image stripped = sim::load_pe(pdata_stripped_path);
  ASSERT_EQ(starts(stripped).size(), 1u) << "only the entry point";
  const std::vector<sim::FrameRange> records = sim::frame_ranges(stripped);
  EXPECT_EQ(records.size(), 2u) << "the leaf routine has no unwind record";
  const sim::DiscoveryStats stats = sim::discover_functions(stripped);
  std::set<uint32_t> want, got;
  for (const sim::ImageFunction &f : with_symbols.functions)
    want.insert(f.start);
  for (const sim::ImageFunction &f : stripped.functions)
    got.insert(f.start);
  EXPECT_EQ(got, want);
  EXPECT_EQ(stats.from_calls, 1u);
  const sim::ImageFunction *four_from = with_symbols.function_named("four_from");
  ASSERT_NE(four_from, nullptr);
  const sim::ImageFunction *found = stripped.function_at(four_from->start);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, sub_name(four_from->start));
  const auto record = std::find_if(records.begin(), records.end(), [&](const sim::FrameRange &r) {
    return r.start == four_from->start;
  });
  ASSERT_NE(record, records.end());
  EXPECT_EQ(found->end, record->end);
}

// A hand-laid x86-64 image: `alpha` (a symbol) calls 0x1010, which calls its
// own next instruction (a PIC idiom, no function), and tail-jumps to 0x1020,
// which calls a PLT stub (no function) and one more unnamed routine at 0x1036.
struct hand_image {
  std::vector<uint8_t> code;
  sim::Image image;

  hand_image() : code(0x40, 0xCC) {
    auto put = [&](uint32_t at, std::vector<uint8_t> bytes) {
      std::copy(bytes.begin(), bytes.end(), code.begin() + (at - 0x1000));
    };
    put(0x1000, {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xE9, 0x16, 0x00, 0x00, 0x00});  // call; jmp
    put(0x1010, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3});  // call next; pop rax; ret
    put(0x1020, {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xE8, 0x0C, 0x00, 0x00, 0x00, 0xC3});
    put(0x1030, {0xC3});              // the PLT stub
    put(0x1036, {0x31, 0xC0, 0xC3});  // xor eax, eax; ret
    image.bitness = 64;
    image.segments.push_back(text_at_0x1000(code));
    image.plt_entries.emplace(0x1030, "puts");
    sim::ImageFunction alpha;
    alpha.name = "alpha";
    alpha.start = 0x1000;
    alpha.end = 0x100A;
    image.functions.push_back(alpha);
  }
};

TEST(DiscoverFunctions, ClosureOverCallsAndTailJumps) {
  hand_image hand;
  const sim::DiscoveryStats stats = sim::discover_functions(hand.image);
  struct Want {
    uint32_t start, end;
    const char *name;
  };
  const Want want[] = {
      {0x1000, 0x100A, "alpha"},
      {0x1010, 0x1020, "sub_00001010"},  // ends where the next start is
      {0x1020, 0x1036, "sub_00001020"},
      {0x1036, 0x1040, "sub_00001036"},  // ends with its segment
  };
  ASSERT_EQ(hand.image.functions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const sim::ImageFunction &got = hand.image.functions[i];
    EXPECT_EQ(got.start, want[i].start) << i;
    EXPECT_EQ(got.end, want[i].end) << i;
    EXPECT_EQ(got.name, want[i].name) << i;
  }
  EXPECT_EQ(stats.from_calls, 2u);
  EXPECT_EQ(stats.from_tail_jumps, 1u);
  EXPECT_EQ(stats.analyzed, 4u);
}

// The entry's call to __libc_start_main and the first argument it passes.
TEST(FindMain, PlainStartRoutines) {
  struct Case {
    const char *name;
    int bitness;
    std::vector<uint8_t> entry;  // at 0x1000; __libc_start_main's GOT slot is 0x2000
    bool through_plt;            // the call goes to a PLT stub at 0x1080 instead
    uint32_t want;               // 0: none
  };
  const Case cases[] = {
      {"x86-64 mov rdi, imm32",
       64,
       {0x31, 0xED, 0x48, 0xC7, 0xC7, 0x40, 0x10, 0x00, 0x00,  // xor ebp, ebp; mov rdi, 0x1040
        0xFF, 0x15, 0xF1, 0x0F, 0x00, 0x00},                   // call [rip+0xff1] (0x2000)
       false,
       0x1040},
      {"x86-64 lea rdi, [rip+disp32]",
       64,
       {0x48, 0x8D, 0x3D, 0x39, 0x00, 0x00, 0x00,  // lea rdi, [rip+0x39] (0x1040)
        0xE8, 0x74, 0x00, 0x00, 0x00},             // call 0x1080
       true,
       0x1040},
      {"x86-64 argument set, then another call",
       64,
       {0x48, 0xC7, 0xC7, 0x40, 0x10, 0x00, 0x00, 0xE8, 0x74, 0x00, 0x00, 0x00},
       false,
       0},
      {"i386 push imm32",
       32,
       {0x51, 0x68, 0x40, 0x10, 0x00, 0x00, 0xFF, 0x15, 0x00, 0x20, 0x00, 0x00},  // call [0x2000]
       false,
       0x1040},
      {"i386 mov eax, imm32; push eax",
       32,
       {0xC7, 0xC0, 0x40, 0x10, 0x00, 0x00, 0x50, 0xE8, 0x74, 0x00, 0x00, 0x00},
       true,
       0x1040},
      {"i386 a later push is the first argument",
       32,
       {0x68, 0x40, 0x10, 0x00, 0x00, 0x56, 0xE8, 0x75, 0x00, 0x00, 0x00},
       true,
       0},
      {"i386 main outside the code",
       32,
       {0x68, 0x00, 0x90, 0x00, 0x00, 0xE8, 0x76, 0x00, 0x00, 0x00},
       true,
       0},
      {"a return before any call", 64, {0xC3}, true, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> code(0x100, 0xCC);
    std::copy(c.entry.begin(), c.entry.end(), code.begin());
    sim::Image image;
    image.bitness = c.bitness;
    image.entry = 0x1000;
    image.segments.push_back(text_at_0x1000(code));
    if (c.through_plt)
      image.plt_entries.emplace(0x1080, "__libc_start_main");
    else
      image.got_slots.emplace(0x2000, "__libc_start_main");
    const std::optional<uint32_t> found = sim::find_main(image);
    EXPECT_EQ(found.value_or(0), c.want) << c.name;
  }
}

}  // namespace

// Symbols whose extents run over the next ones' starts end there: functions
// never overlap, and each is decoded once over its own part of the code.
TEST(DiscoverFunctions, OverlappingSymbolsEndAtTheNextStart) {
  const forged::bytes_t bytes = forged::elf_overlapping_functions();
  sim::Image image = sim::load_elf_bytes("forged.elf", bytes.data(), bytes.size());
  ASSERT_EQ(image.functions.size(), 32000u);
  const uint32_t text_end = image.functions.front().end;
  const sim::DiscoveryStats stats = sim::discover_functions(image);
  ASSERT_EQ(image.functions.size(), 32000u);
  EXPECT_EQ(stats.analyzed, 32000u);
  for (size_t i = 0; i + 1 < image.functions.size(); ++i)
    ASSERT_EQ(image.functions[i].end, image.functions[i + 1].start) << image.functions[i].name;
  EXPECT_EQ(image.functions.back().end, text_end);
}
