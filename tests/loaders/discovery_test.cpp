#include "discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "forged_images.hpp"
#include "frame_records.hpp"
#include "loaders_fixtures.hpp"
#include "pe_fixtures.hpp"
#include "pe_image.hpp"
#include "text_segment.hpp"
#include "instruction_set.hpp"
#include "worker_threads.hpp"

namespace {

std::map<uint32_t, std::string> starts(const sim::Image &image) {
  std::map<uint32_t, std::string> named;
  for (const sim::ImageFunction &function : image.functions)
    named.emplace(function.start, function.name);
  return named;
}

std::string sub_name(uint32_t start) {
  char text[16];
  std::snprintf(text, sizeof text, "sub_%08x", start);
  return text;
}

// What discovery tells once the functions are known: the functions it
// returns with, whatever it does after; and what the telling throws reaches
// the caller once discovery is over.
TEST(DiscoverFunctions, FunctionsKnownSeesTheFinalFunctions) {
  sim::Image image = sim::load_elf(noreturn_path);
  std::map<uint32_t, std::string> told;
  int calls = 0;
  sim::discover_functions(image, [&] {
    ++calls;
    told = starts(image);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(told, starts(image));
  EXPECT_FALSE(image.noreturn_functions.empty()) << "the search ran beside the telling";

  sim::Image again = sim::load_elf(noreturn_path);
  EXPECT_THROW(sim::discover_functions(again, [] { throw std::runtime_error("no room"); }),
               std::runtime_error);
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
// calls give back the rest: Debian's python3.11 for x86-64 and for arm64.
TEST(DiscoverFunctions, StrippedPackagedProgramHasMainAndItsFrameRecords) {
  int checked = 0;
  for (const char *path : {"/usr/bin/python3.11", arm64_python_path}) {
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
      continue;
    std::fclose(file);
    SCOPED_TRACE(path);
    ++checked;
    sim::Image image = sim::load_elf(path);
    const std::vector<sim::FrameRange> records = sim::frame_ranges(image);
    const size_t exported = image.functions.size();
    const sim::DiscoveryStats stats = sim::discover_functions(image);
    ASSERT_TRUE(stats.main.has_value());
    const sim::ImageFunction *main_function = image.function_named("main");
    ASSERT_NE(main_function, nullptr);
    EXPECT_EQ(main_function->start, *stats.main);
    EXPECT_GT(records.size(), exported * 2);
    EXPECT_GE(image.functions.size(), records.size() * 95 / 100);
    // The records' own functions, one by one: at least 95 % start a function.
    size_t starting = 0;
    for (const sim::FrameRange &record : records) {
      const sim::ImageFunction *f = image.function_at(record.start);
      starting += f && f->start == record.start;
    }
    EXPECT_GE(starting, records.size() * 95 / 100);
    EXPECT_EQ(stats.analyzed, image.functions.size()) << "each function decoded once";
  }
  if (checked == 0)
    GTEST_SKIP() << "no python3.11, neither the x86-64 nor the arm64 build";
}

// What discovery finds, all of it: functions with their extents, sources,
// names and entries, the noreturn set with its reasons, the figures.
std::string everything_found(const sim::Image &image, const sim::DiscoveryStats &stats) {
  std::string text;
  char line[64];
  for (const sim::ImageFunction &function : image.functions) {
    std::snprintf(line, sizeof line, "%x %x %s ", function.start, function.end,
                  sim::function_source_name(function.source));
    text += line + function.name.str();
    for (const uint32_t entry : function.entries)
      text += " " + std::to_string(entry);
    text += "\n";
  }
  for (const auto &[start, reason] : image.noreturn_functions)
    text += std::to_string(start) + " never returns: " + reason + "\n";
  for (size_t source = 0; source < sim::function_source_count; ++source)
    text += std::to_string(stats.found[source]) + " ";
  return text + std::to_string(stats.analyzed) + " " + std::to_string(stats.landing_pads);
}

// A wave's leads are followed in address order while the rest of it still
// decodes, its largest functions first: whatever the threads, the same
// functions, sources and noreturn set come out as on one thread.
TEST(DiscoverFunctions, TheThreadsChangeNothing) {
  std::vector<std::string> paths;
  for (const example_binary &e : example_binaries)
    paths.push_back(e.stripped_path);
  if (std::FILE *file = std::fopen("/usr/bin/python3.11", "rb")) {
    std::fclose(file);
    paths.push_back("/usr/bin/python3.11");
  }
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    std::string one_thread;
    for (const unsigned threads : {1u, 2u, 8u}) {
      sim::set_thread_count(threads);
      sim::Image image = sim::load_elf(path);
      const sim::DiscoveryStats stats = sim::discover_functions(image);
      const std::string found = everything_found(image, stats);
      if (threads == 1)
        one_thread = found;
      else
        EXPECT_TRUE(found == one_thread) << threads << " threads differ from one";
    }
    sim::set_thread_count(0);
  }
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
  EXPECT_EQ(stats.count(sim::FunctionSource::call), 1u);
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
  EXPECT_EQ(stats.count(sim::FunctionSource::call), 2u);
  EXPECT_EQ(stats.count(sim::FunctionSource::tail_jump), 1u);
  EXPECT_EQ(stats.analyzed, 4u);
}

std::map<uint32_t, sim::FunctionSource> sources(const sim::Image &image) {
  std::map<uint32_t, sim::FunctionSource> found;
  for (const sim::ImageFunction &function : image.functions)
    found.emplace(function.start, function.source);
  return found;
}

// Bytes that no function holds: a routine is found where one starts, after
// filler, and only where the flow from there decodes as compiled code.
TEST(DiscoverFunctions, GapScanning) {
  using pieces = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  struct Case {
    const char *name;
    int bitness;
    pieces code;
    std::vector<sim::ImageFunction> symbols;
    uint32_t entry;                   // 0: none
    std::set<uint32_t> gap_starts;    // found by the gap scan
    std::set<uint32_t> not_starts;    // no function may start here
  };
  const Case cases[] = {
      {"padding skipped: the routine starts after the filler",
       64,
       {{0x1000, {0x31, 0xC0, 0xC3, 0x66, 0x90, 0x0F, 0x1F, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90,
                  0x90, 0x90, 0x90}},                       // xor eax, eax; ret; nops
        {0x1010, {0x53, 0x48, 0x89, 0xFB, 0x5B, 0xC3}}},    // push rbx; mov rbx, rdi; pop rbx; ret
       {symbol_at("alpha", 0x1000, 0x1003)},
       0,
       {0x1010},
       {0x1003, 0x1005, 0x1008}},
      {"a data island is not code",
       64,
       {{0x1000, {0xC3}},
        {0x1010, {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', ' ', '%', 'd',
                  '\n', 0}},
        {0x1030, {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},  // a pointer to 0x1000
       {symbol_at("alpha", 0x1000, 0x1001)},
       0,
       {},
       {0x1010, 0x1030}},
      {"a prologue among the cases of an unresolved jump is no routine",
       64,
       {{0x1000, {0x48, 0x85, 0xFF, 0x74, 0x1C,  // test rdi, rdi; je 0x1021
                  0xFF, 0xE0}},                  // jmp rax
        {0x1010, {0x55, 0x48, 0x89, 0xE5, 0x5D, 0xC3}},  // push rbp; mov rbp, rsp; pop rbp; ret
        {0x1021, {0xC3}}},
       {},
       0x1000,
       {},
       {0x1010}},
      {"a piece that pops what it never pushed is no routine",
       64,
       {{0x1000, {0xC3}}, {0x1010, {0x31, 0xC0, 0x5B, 0x5D, 0xC3}}},  // xor; pop rbx; pop rbp; ret
       {symbol_at("alpha", 0x1000, 0x1001)},
       0,
       {},
       {0x1010}},
      {"MinGW's stack probe opens a routine right after a return",
       32,
       {{0x1000, {0xC3}},
        {0x1001, {0xB8, 0x10, 0x20, 0x00, 0x00,  // mov eax, 0x2010
                  0xE8, 0xF5, 0xFF, 0xFF, 0xFF,  // call 0x1000
                  0x29, 0xC4, 0xC9, 0xC3}}},     // sub esp, eax; leave; ret (no frame: refused)
       {symbol_at("probe", 0x1000, 0x1001)},
       0,
       {},
       {0x1001}},
      {"the probe of a framed routine",
       32,
       {{0x1000, {0xC3}},
        {0x1001, {0x55, 0x89, 0xE5,              // push ebp; mov ebp, esp
                  0xB8, 0x10, 0x20, 0x00, 0x00,  // mov eax, 0x2010
                  0xE8, 0xF2, 0xFF, 0xFF, 0xFF,  // call 0x1000
                  0x29, 0xC4, 0xC9, 0xC3}}},     // sub esp, eax; leave; ret
       {symbol_at("probe", 0x1000, 0x1001)},
       0,
       {0x1001},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    laid_image laid(c.bitness, c.entry, c.code, c.symbols);
    sim::Image &image = laid.image;
    sim::discover_functions(image);
    std::set<uint32_t> gap;
    for (const auto &[start, source] : sources(image))
      if (source == sim::FunctionSource::gap_scan)
        gap.insert(start);
    EXPECT_EQ(gap, c.gap_starts);
    for (const uint32_t ea : c.not_starts)
      EXPECT_EQ(sources(image).count(ea), 0u) << std::hex << ea;
  }
}

// Pointers into code that the file's relocations set, and addresses that code
// takes: a routine where one starts, never inside a routine a symbol gave.
TEST(DiscoverFunctions, PointersAndTakenAddresses) {
  const laid_code laid({{0x1000, {0x48, 0x8D, 0x05, 0x29, 0x00, 0x00, 0x00,  // lea rax, [rip+0x29]
                                  0xC3}},                                    // ret
                        {0x1030, {0x31, 0xC0, 0xC3}},                        // taken by alpha
                        {0x1040, {0x31, 0xC0, 0xFF, 0xC0, 0xC3}},            // beta: xor; inc; ret
                        {0x1050, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}}});    // pointed at
  sim::Image image;
  image.bitness = 64;
  image.segments.push_back(text_at_0x1000(laid.code));
  image.functions = {symbol_at("alpha", 0x1000, 0x1008), symbol_at("beta", 0x1040, 0x1045)};
  image.code_pointers = {{0x3000, 0x1050}, {0x3008, 0x1042}};  // the second inside beta
  image.relocations_mark_pointers = true;
  const sim::DiscoveryStats stats = sim::discover_functions(image);
  const std::map<uint32_t, sim::FunctionSource> found = sources(image);
  EXPECT_EQ(found.at(0x1030), sim::FunctionSource::code_address);
  EXPECT_EQ(found.at(0x1050), sim::FunctionSource::relocation);
  EXPECT_EQ(found.count(0x1042), 0u);
  EXPECT_EQ(stats.count(sim::FunctionSource::relocation), 1u);
  EXPECT_EQ(stats.count(sim::FunctionSource::code_address), 1u);
  EXPECT_EQ(sim::discovery_summary(image.functions), "symbol 2, relocation 1, code-address 1");
}

// Untyped COFF labels are names: MinGW's `__fuN_` marks inside an
// instruction and a list of pointers are no functions, an assembler routine
// that nothing calls is one, under its label.
TEST(DiscoverFunctions, UntypedLabelsAreNames) {
  const laid_code laid({{0x1000, {0xA1, 0x00, 0x20, 0x00, 0x00, 0xC3}},  // mov eax, [0x2000]; ret
                        {0x1010, {0x51, 0x59, 0xC3}},                    // push ecx; pop ecx; ret
                        {0x1020, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}}});
  sim::Image image;
  image.format = "PE";
  image.bitness = 32;
  image.segments.push_back(text_at_0x1000(laid.code));
  image.functions = {symbol_at("_read_cout", 0x1000, 0x1010)};
  image.code_labels = {symbol_at("__fu0__ZSt4cout", 0x1001, 0),
                       symbol_at("___chkstk_ms", 0x1010, 0),
                       symbol_at("__CTOR_LIST__", 0x1020, 0)};
  sim::discover_functions(image);
  const std::map<uint32_t, std::string> found = starts(image);
  EXPECT_EQ(found.count(0x1001), 0u);
  EXPECT_EQ(found.count(0x1020), 0u);
  ASSERT_EQ(found.count(0x1010), 1u);
  EXPECT_EQ(found.at(0x1010), "___chkstk_ms");
  EXPECT_EQ(image.function_at(0x1001)->name, "_read_cout");
}

// A cold part in two pieces, both jumped to by the function it was split from
// and both jumping back into it: one function, the second piece an entry.
TEST(DiscoverFunctions, ColdPartIsOneFunction) {
  const laid_code laid({{0x1000, {0x31, 0xC0, 0xE9, 0x0C, 0x01, 0x00, 0x00}},  // xor; jmp 0x1113
                        {0x1007, {0xB8, 0x02, 0x00, 0x00, 0x00,                // mov eax, 2
                                  0xE9, 0x02, 0x01, 0x00, 0x00}},              // jmp 0x1113
                        {0x1100, {0x85, 0xFF,                                  // test edi, edi
                                  0x0F, 0x85, 0xF8, 0xFE, 0xFF, 0xFF,          // jne 0x1000
                                  0x83, 0xFE, 0x01,                            // cmp esi, 1
                                  0x0F, 0x84, 0xF6, 0xFE, 0xFF, 0xFF,          // je 0x1007
                                  0x31, 0xC0, 0xC3}}});                        // xor; ret
  sim::Image image;
  image.bitness = 64;
  image.entry = 0x1100;
  image.segments.push_back(text_at_0x1000(laid.code));
  sim::discover_functions(image);
  const std::map<uint32_t, std::string> found = starts(image);
  EXPECT_EQ(found.count(0x1007), 0u) << "the second piece is no function";
  const sim::ImageFunction *cold = image.function_at(0x1000);
  ASSERT_NE(cold, nullptr);
  EXPECT_EQ(cold->start, 0x1000u);
  EXPECT_EQ(cold->entries, std::vector<uint32_t>{0x1007});
  const sim::FunctionFlow flow = sim::analyze_function(image, *cold, false);
  ASSERT_EQ(flow.own_block_count, 2);
  EXPECT_EQ(flow.blocks[1].start, 0x1007u);
}

int back_edges(const sim::FunctionFlow &flow) {
  int count = 0;
  for (int b = 0; b < flow.own_block_count; ++b)
    for (const int s : flow.blocks[static_cast<size_t>(b)].successors)
      if (s < flow.own_block_count &&
          flow.blocks[static_cast<size_t>(s)].start <= flow.blocks[static_cast<size_t>(b)].start)
        ++count;
  return count;
}

// Landing pads are entries of their functions' charts: a catch block (the
// call-site tables of .gcc_except_table) or an __except block (the scope
// table of a PE32+'s C-specific handler), which only the unwinder enters,
// is decoded with its loop.
TEST(DiscoverFunctions, CatchBlockWithALoop) {
  struct Case {
    const char *name;
    const char *path;
    const char *function;  // a part of its name
  };
  const Case cases[] = {
      {"g++ catch", exceptions_path, "parse_or_retry"},
      {"PE32+ __except", seh_example_path, "guarded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!*c.path) {
      GTEST_LOG_(INFO) << c.name << ": not built on this machine";
      continue;
    }
    sim::Image image = sim::load_binary(c.path);
    const sim::DiscoveryStats stats = sim::discover_functions(image);
    EXPECT_GT(stats.landing_pads, 0u);
    int gained = 0;
    for (const sim::ImageFunction &function : image.functions) {
      for (const uint32_t entry : function.entries)
        EXPECT_TRUE(function.contains(entry)) << function.name;
      if (function.entries.empty() || function.name.str().find(c.function) == std::string::npos)
        continue;
      sim::ImageFunction without = function;
      without.entries.clear();
      gained += back_edges(sim::analyze_function(image, function, false)) -
                back_edges(sim::analyze_function(image, without, false));
    }
    EXPECT_GT(gained, 0) << "no loop behind the landing pads of " << c.function;
  }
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
