// The AArch64 flow builder, discovery and listing on flow.c as the cross gcc
// and clang build it, against the cross objdump.
#include "aarch64_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "loaders_fixtures.hpp"
#include "objdump_oracle.hpp"
#include "text_segment.hpp"

namespace {

using namespace loaders_test;

// The rows of aarch64_examples without its end marker; empty without the
// cross tools, when every test here skips.
std::vector<example_binary> examples() {
  std::vector<example_binary> rows;
  for (const example_binary &e : aarch64_examples)
    if (e.name)
      rows.push_back(e);
  return rows;
}

#define REQUIRE_EXAMPLES()                                                        \
  if (examples().empty())                                                         \
  GTEST_SKIP() << "no aarch64-linux-gnu gcc, strip and objdump"

bool built_by_clang(const example_binary &e) { return std::string(e.name).rfind("clang", 0) == 0; }

const analysed_image &example(const example_binary &e) { return analysed(e.path); }

// The words' bytes as the processor reads them.
std::vector<uint8_t> little_endian_words(const std::vector<uint32_t> &words) {
  std::vector<uint8_t> code;
  for (uint32_t word : words)
    for (int i = 0; i < 4; ++i)
      code.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return code;
}

// An AArch64 ELF image whose .text at 0x1000 is code, which must outlive it.
sim::Image aarch64_text_at_0x1000(const std::vector<uint8_t> &code) {
  sim::Image image;
  image.format = "ELF";
  image.machine = sim::Machine::aarch64;
  image.bitness = 64;
  image.segments.push_back(text_at_0x1000(code));
  return image;
}

TEST(AArch64Flow, ExamplesAgreeWithObjdump) {
  REQUIRE_EXAMPLES();
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    ASSERT_EQ(a.image.machine, sim::Machine::aarch64);
    ASSERT_FALSE(a.listing.empty());
    for (const analysed_function &f : a.functions)
      compare_with_objdump(*f.function, f.flow, a.listing);
  }
}

// clang puts both switches in tables from -O0 (the index spilled to the stack
// and reloaded at -O0); gcc only where its threshold is lowered: the
// `tables` build.
TEST(AArch64Flow, JumpTablesBecomeSuccessorsInTableOrder) {
  REQUIRE_EXAMPLES();
  struct Case {
    const char *function;
    size_t distinct_targets;
  };
  const Case cases[] = {
      {"dense_switch", 10},   // cases 0..9
      {"sparse_switch", 10},  // nine cases and the default filling the gaps
  };
  int tables = 0;
  for (const example_binary &e : examples()) {
    if (!built_by_clang(e) && std::string(e.name) != "gcc-aarch64-tables")
      continue;
    const analysed_image &a = example(e);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(e.name) + " " + c.function);
      check_jump_table(a.named(c.function), c.distinct_targets);
      ++tables;
    }
  }
  EXPECT_GT(tables, 0);
}

// call_through's `br` to a pointer it was given is the only br left
// unresolved in the example's own functions; the crt's tail calls through
// weak GOT slots (`ldr x1, [x1, #:got_lo12:...]; br x16`) resolve.
TEST(AArch64Flow, OnlyJumpsToPointersStayUnresolved) {
  REQUIRE_EXAMPLES();
  int pointer_jumps = 0;
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    for (const analysed_function &f : a.functions) {
      if (f.function->name == "call_through")
        continue;
      EXPECT_TRUE(f.flow.unresolved_jumps.empty())
          << f.function->name << " 0x" << std::hex << f.flow.unresolved_jumps.front();
    }
    for (uint32_t jump : a.named("call_through").flow.unresolved_jumps) {
      EXPECT_EQ(a.listing.at(jump).compare(0, 3, "br\t"), 0) << a.listing.at(jump);
      ++pointer_jumps;
    }
  }
  EXPECT_GT(pointer_jumps, 0) << "no example tail-calls through a pointer";
}

TEST(AArch64Flow, CallsEndBlocksOnlyWhenTheCalleeNeverReturns) {
  REQUIRE_EXAMPLES();
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    const int noreturn_calls = check_calls(
        example(e), [](const std::string &text) { return text.compare(0, 3, "bl\t") == 0; },
        [](const std::string &text) { return sim::is_noreturn_name(called_name(text)); });
    EXPECT_GE(noreturn_calls, 2) << "abort and exit";
  }
}

// Discovery on the stripped copies finds the functions that it finds with
// the symbol table (every symbol's start among them): F1 >= 0.99 over every
// example, main among them where the entry calls __libc_start_main (not in
// the shared object).
TEST(AArch64Discovery, StrippedExamplesFindTheSymbolsFunctions) {
  REQUIRE_EXAMPLES();
  size_t found_right = 0, found = 0, wanted = 0;
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    sim::Image original = sim::load_elf(e.path);
    sim::Image stripped = sim::load_elf(e.stripped_path);
    ASSERT_LT(stripped.functions.size(), original.functions.size()) << "the copy is not stripped";
    std::set<uint32_t> symbols;
    for (const sim::ImageFunction &f : original.functions)
      symbols.insert(f.start);
    sim::discover_functions(original);
    const sim::DiscoveryStats stats = sim::discover_functions(stripped);
    std::set<uint32_t> truth, discovered;
    for (const sim::ImageFunction &f : original.functions)
      truth.insert(f.start);
    for (const sim::ImageFunction &f : stripped.functions)
      discovered.insert(f.start);
    for (uint32_t start : discovered)
      found_right += truth.count(start);
    found += discovered.size();
    wanted += truth.size();
    for (uint32_t start : symbols)
      EXPECT_TRUE(discovered.count(start))
          << "missed 0x" << std::hex << start << " " << original.function_at(start)->name;
    if (std::string(e.name).find("shared") != std::string::npos) {
      EXPECT_FALSE(stats.main.has_value());
      continue;
    }
    const sim::ImageFunction *main = original.function_named("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(stats.main.has_value());
    EXPECT_EQ(*stats.main, main->start);
    const sim::ImageFunction *named = stripped.function_named("main");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->start, main->start);
  }
  const double precision = double(found_right) / double(found);
  const double recall = double(found_right) / double(wanted);
  EXPECT_GE(2 * precision * recall / (precision + recall), 0.99)
      << "precision " << precision << ", recall " << recall;
}

// The listing spells each instruction as objdump does, up to the operands
// that name an address (objdump prints a number and a symbol, the listing
// the name) and the comments objdump adds.
TEST(AArch64Listing, TextMatchesObjdumpUpToNames) {
  REQUIRE_EXAMPLES();
  const auto plain = [](std::string text) {
    for (const char *cut : {"\t//", "  ; ", " <", "  //"})
      if (const size_t at = text.find(cut); at != std::string::npos)
        text.resize(at);
    for (char &c : text)
      if (c == '\t')
        c = ' ';
    while (!text.empty() && text.back() == ' ')
      text.pop_back();
    return text;
  };
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    size_t compared = 0, same = 0;
    for (const analysed_function &f : a.functions)
      for (const sim::Instruction &i : f.flow.instructions) {
        const std::optional<sim::Instruction> ours = sim::decode_at(a.image, i.address);
        ASSERT_TRUE(ours.has_value());
        if (!ours->names.empty())
          continue;
        ++compared;
        const std::string theirs = plain(a.listing.at(i.address));
        // An address no name stands for: `adrp x0, 0x1f000`, objdump `adrp x0, 1f000`.
        std::string text = plain(ours->text);
        if (const size_t at = text.rfind(" 0x"); at != std::string::npos && at + 3 < text.size() &&
                                                 text.find_first_not_of("0123456789abcdef", at + 3) ==
                                                     std::string::npos)
          text.erase(at + 1, 2);
        if (text == theirs)
          ++same;
        else
          ADD_FAILURE() << "0x" << std::hex << i.address << ": '" << ours->text << "', objdump '"
                        << theirs << "'";
      }
    EXPECT_EQ(same, compared);
  }
}

// Hand-laid words at 0x1000: the function over the first `own` of them, and
// a function named `callee` over the rest when there is one; the blocks each
// instruction kind makes.
TEST(AArch64Flow, HandLaidShapes) {
  constexpr uint32_t ret = 0xD65F03C0, nop = 0xD503201F, brk = 0xD4200000, udf = 0;
  constexpr uint32_t br_x16 = 0xD61F0200;
  const auto b = [](int words) { return 0x14000000u | (static_cast<uint32_t>(words) & 0x3FFFFFF); };
  const auto bl = [](int words) { return 0x94000000u | (static_cast<uint32_t>(words) & 0x3FFFFFF); };
  const auto cbz_x0 = [](int words) { return 0xB4000000u | (static_cast<uint32_t>(words) & 0x7FFFF) << 5; };
  struct block_t {
    uint32_t start, end;
    std::vector<int> successors;
  };
  struct Case {
    const char *name;
    std::vector<uint32_t> words;
    size_t own;
    const char *callee;
    std::vector<block_t> want;  // own blocks, then external ones
    std::vector<uint32_t> unresolved;
  };
  const Case cases[] = {
      {"cbz: the fall-through first, then the target",
       {cbz_x0(2), nop, ret}, 3, nullptr,
       {{0x1000, 0x1004, {1, 2}}, {0x1004, 0x1008, {2}}, {0x1008, 0x100c, {}}},
       {}},
      {"brk ends its block: what follows is unreached", {brk, nop, ret}, 3, nullptr, {{0x1000, 0x1004, {}}}, {}},
      {"udf ends its block", {nop, udf, ret}, 3, nullptr, {{0x1000, 0x1008, {}}}, {}},
      {"br to an unknown register: unresolved, no successors",
       {nop, br_x16}, 2, nullptr,
       {{0x1000, 0x1008, {}}},
       {0x1004}},
      {"b out of the function: an external block",
       {b(4)}, 1, nullptr,
       {{0x1000, 0x1004, {1}}, {0x1010, 0x1011, {}}},
       {}},
      {"bl to abort: the call ends its block",
       {bl(3), nop, ret, ret}, 3, "abort",
       {{0x1000, 0x1004, {}}},
       {}},
      {"bl to another function returns", {bl(2), ret, ret}, 2, "g", {{0x1000, 0x1008, {}}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> code = little_endian_words(c.words);
    sim::Image image = aarch64_text_at_0x1000(code);
    const auto function = [](const char *name, uint32_t start, uint32_t end) {
      sim::ImageFunction f;
      f.name = name;
      f.start = start;
      f.end = end;
      return f;
    };
    const uint32_t end = 0x1000 + static_cast<uint32_t>(4 * c.own);
    const sim::ImageFunction f = function("f", 0x1000, end);
    image.functions = {f};
    if (c.callee)
      image.functions.push_back(
          function(c.callee, end, 0x1000 + static_cast<uint32_t>(code.size())));
    const sim::FunctionFlow flow = sim::analyze_function(image, f, false);
    ASSERT_EQ(flow.blocks.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(flow.blocks[i].start, c.want[i].start) << "block " << i;
      EXPECT_EQ(flow.blocks[i].end, c.want[i].end) << "block " << i;
      EXPECT_EQ(flow.blocks[i].successors, c.want[i].successors) << "block " << i;
    }
    EXPECT_EQ(flow.unresolved_jumps, c.unresolved);
  }
}

// A further entry (a landing pad) is followed as the start is: the loop that
// only it reaches is in the function's own blocks.
TEST(AArch64Flow, FurtherEntriesAreFollowed) {
  const uint32_t words[] = {0xD65F03C0,   // ret
                            0xD503201F,   // nop
                            0x14000000};  // b . (the pad: a loop on itself)
  const std::vector<uint8_t> code = little_endian_words({words, words + 3});
  sim::Image image = aarch64_text_at_0x1000(code);
  sim::ImageFunction f;
  f.name = "f";
  f.start = 0x1000;
  f.end = 0x100C;
  image.functions = {f};
  EXPECT_EQ(sim::analyze_function(image, f, false).own_block_count, 1);
  f.entries = {0x1008};
  const sim::FunctionFlow flow = sim::analyze_function(image, f, false);
  ASSERT_EQ(flow.own_block_count, 2);
  EXPECT_EQ(flow.blocks[1].start, 0x1008u);
  EXPECT_EQ(flow.blocks[1].successors, std::vector<int>{1});
}

TEST(AArch64Image, AddressesAbove4GiBAreRefusedNamingTheAddress) {
  REQUIRE_EXAMPLES();
  try {
    sim::load_elf(aarch64_above_4g_path);
    FAIL() << "loaded";
  } catch (const sim::load_error &error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("at 0x1"), std::string::npos) << message;
    EXPECT_NE(message.find("does not fit in 32 bits"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(AArch64Image, PltStubsAreNamedAfterTheirImports) {
  REQUIRE_EXAMPLES();
  for (const example_binary &e : examples()) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    std::set<std::string> names;
    for (const auto &[stub, name] : a.image.plt_entries) {
      names.insert(name);
      const auto listed = a.listing.find(stub);
      ASSERT_NE(listed, a.listing.end());
    }
    for (const char *import : {"abort", "exit", "printf"})
      EXPECT_TRUE(names.count(import)) << import;
  }
}

}  // namespace
