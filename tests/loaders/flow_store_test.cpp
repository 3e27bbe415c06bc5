// The flows that discovery keeps: a kept flow that the store gives back is
// the flow a fresh decode builds, field by field, for every function of the
// examples and of real binaries; one whose extent or whose answers changed is
// not given back; and a store that forgets one kind of answer is caught.
#include "flow_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "flow_questions.hpp"
#include "instruction_set.hpp"
#include "loaders_fixtures.hpp"
#include "pe_fixtures.hpp"
#include "text_segment.hpp"

namespace {

bool exists(const char *path) {
  struct stat st {};
  return path && *path && stat(path, &st) == 0;
}

std::string list_text(const std::vector<uint32_t> &list) {
  std::ostringstream out;
  for (uint32_t ea : list)
    out << std::hex << " 0x" << ea;
  return out.str();
}

// The first field in which two flows differ, "" when none does.
std::string difference(const sim::FunctionFlow &kept, const sim::FunctionFlow &fresh) {
  std::ostringstream out;
  if (kept.own_block_count != fresh.own_block_count)
    out << "own blocks " << kept.own_block_count << " against " << fresh.own_block_count;
  else if (kept.blocks.size() != fresh.blocks.size())
    out << "blocks " << kept.blocks.size() << " against " << fresh.blocks.size();
  else if (kept.instructions.size() != fresh.instructions.size())
    out << "instructions " << kept.instructions.size() << " against "
        << fresh.instructions.size();
  else if (kept.returns != fresh.returns)
    out << "returns " << kept.returns << " against " << fresh.returns;
  else if (kept.unresolved_jumps != fresh.unresolved_jumps)
    out << "unresolved jumps" << list_text(kept.unresolved_jumps) << " against"
        << list_text(fresh.unresolved_jumps);
  else if (kept.jumps_into_instructions != fresh.jumps_into_instructions)
    out << "jumps into instructions" << list_text(kept.jumps_into_instructions) << " against"
        << list_text(fresh.jumps_into_instructions);
  else if (kept.tail_calls != fresh.tail_calls)
    out << "tail calls" << list_text(kept.tail_calls) << " against"
        << list_text(fresh.tail_calls);
  if (!out.str().empty())
    return out.str();
  for (size_t b = 0; b < kept.blocks.size(); ++b) {
    const sim::FlowBlock &k = kept.blocks[b], &f = fresh.blocks[b];
    if (k.start != f.start || k.end != f.end || k.successors != f.successors) {
      out << std::hex << "block " << std::dec << b << std::hex << " [0x" << k.start << ", 0x"
          << k.end << ") against [0x" << f.start << ", 0x" << f.end << ") or its successors";
      return out.str();
    }
  }
  for (size_t i = 0; i < kept.instructions.size(); ++i) {
    const sim::Instruction &k = kept.instructions[i], &f = fresh.instructions[i];
    if (k.address != f.address || k.length != f.length || k.text != f.text) {
      out << std::hex << "instruction at 0x" << k.address << " against 0x" << f.address;
      return out.str();
    }
  }
  return "";
}

// f at 0x1000 calls g at 0x1030 and jumps through a register to its own
// 0x1020: what it is told of g and of 0x1020 makes its flow.
//   0x1000 call 0x1030; lea rax, [rip + 0x14] (0x1020); jmp rax
//   0x1020 ret
//   0x1030 g: ret
struct kept_case {
  const char *name;
  // Changes the image (and f's extent) after the flow was kept.
  void (*change)(sim::Image &image, sim::ImageFunction &f);
  bool taken;
  bool flow_changes;  // a fresh decode of f differs after the change
};

const kept_case kept_cases[] = {
    {"nothing changes", [](sim::Image &, sim::ImageFunction &) {}, true, false},
    {"a shorter extent", [](sim::Image &, sim::ImageFunction &f) { f.end = 0x1028; }, false,
     false},
    {"another entry", [](sim::Image &, sim::ImageFunction &f) { f.entries = {0x1020}; }, false,
     false},
    {"the callee found never to return",
     [](sim::Image &image, sim::ImageFunction &) {
       image.noreturn_functions[0x1030] = "every path calls abort";
     },
     false, true},
    {"the callee named as never returning",
     [](sim::Image &image, sim::ImageFunction &) { image.functions[1].name = "abort"; }, false,
     true},
    {"a function starts at the jump's target",
     [](sim::Image &image, sim::ImageFunction &) {
       image.functions.insert(image.functions.begin() + 1, symbol_at("h", 0x1020, 0x1030));
     },
     false, true},
    {"a function's name that no question asks about",
     [](sim::Image &image, sim::ImageFunction &) { image.functions[0].name = "exit"; }, true,
     false},
};

TEST(KeptFlows, AreTakenOnlyWhileTheExtentAndEveryAnswerHold) {
  for (const kept_case &c : kept_cases) {
    SCOPED_TRACE(c.name);
    laid_image laid(64, 0,
                    {{0x1000, {0xE8, 0x2B, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x05, 0x14, 0x00, 0x00,
                               0x00, 0xFF, 0xE0}},
                     {0x1020, {0xC3}},
                     {0x1030, {0xC3}}},
                    {symbol_at("f", 0x1000, 0x1030), symbol_at("g", 0x1030, 0x1040)});
    sim::Image &image = laid.image;
    image.kept_flows = std::make_shared<sim::FlowStore>();
    sim::ImageFunction f = image.functions[0];
    const sim::FunctionFlow before = sim::analyze_function(image, f, false);
    ASSERT_EQ(before.own_block_count, 2) << "the call falls through, the jump reaches 0x1020";
    image.kept_flows->freeze(image.functions);
    c.change(image, f);
    const sim::FunctionFlow fresh = sim::instruction_set_of(image).flow(image, f, false);
    EXPECT_EQ(difference(before, fresh).empty(), !c.flow_changes);
    for (const bool no_external_blocks : {false, true}) {
      sim::FunctionFlow kept;
      EXPECT_EQ(image.kept_flows->take(image, f, no_external_blocks, kept), c.taken);
      if (c.taken) {
        EXPECT_EQ(difference(kept, sim::instruction_set_of(image).flow(image, f,
                                                                       no_external_blocks)),
                  "");
      }
    }
  }
}

// What the store gave for the functions of an image that discovery went over.
struct kept_figures {
  size_t functions = 0;
  size_t taken = 0;      // with external blocks, and again without
  size_t differing = 0;  // taken, and not the fresh decode
  std::string first_difference;
};

// Every function of the file at path, its kept flow (where the store gives
// one) against a fresh decode, with external blocks and without. The store
// forgets the questions of ignored_kinds (see FlowStore).
kept_figures check_kept_flows(const char *path, unsigned ignored_kinds = 0) {
  kept_figures figures;
  sim::Image image = sim::load_binary(path);
  image.kept_flows = std::make_shared<sim::FlowStore>(ignored_kinds);
  sim::discover_functions(image);
  const sim::FlowStore &store = *image.kept_flows;
  EXPECT_TRUE(store.frozen());
  const sim::InstructionSet &set = sim::instruction_set_of(image);
  figures.functions = image.functions.size();
  for (const sim::ImageFunction &function : image.functions)
    for (const bool no_external_blocks : {false, true}) {
      sim::FunctionFlow kept;
      if (!store.take(image, function, no_external_blocks, kept))
        continue;
      figures.taken += no_external_blocks ? 0 : 1;
      const std::string differs =
          difference(kept, set.flow(image, function, no_external_blocks));
      if (differs.empty())
        continue;
      if (figures.differing++ == 0) {
        std::ostringstream where;
        where << function.name.str() << " at 0x" << std::hex << function.start
              << (no_external_blocks ? " without" : " with") << " external blocks: " << differs;
        figures.first_difference = where.str();
      }
    }
  return figures;
}

// The example builds: sources of this repository, built by the test setup.
std::vector<std::string> example_files() {
  std::vector<std::string> files;
  for (const example_binary &e : example_binaries) {
    files.push_back(e.path);
    files.push_back(e.stripped_path);
  }
  for (const example_binary &e : aarch64_examples)
    if (e.path)
      files.push_back(e.path);
  for (const char *path : {noreturn_path, exceptions_path, shapes_path, pe_example_path,
                           pdata_stripped_path})
    if (exists(path))
      files.push_back(path);
  return files;
}

TEST(KeptFlows, AreTheFreshDecodesInTheExamples) {
  for (const std::string &file : example_files()) {
    SCOPED_TRACE(file);
    const kept_figures figures = check_kept_flows(file.c_str());
    EXPECT_EQ(figures.differing, 0u) << figures.first_difference;
    // Discovery decodes every function it finds: most extents stay.
    EXPECT_GT(figures.taken, 0u);
  }
  // The search for functions that never return decides after the callers
  // were decoded: a store that forgets its answers is caught here too.
  for (const std::string &file : {std::string(noreturn_path), std::string(pe_example_path)}) {
    if (!exists(file.c_str()))
      continue;
    SCOPED_TRACE(file);
    EXPECT_GT(check_kept_flows(file.c_str(),
                               1u << static_cast<unsigned>(sim::FlowQuestion::noreturn_target))
                  .differing,
              0u);
  }
}

// Freezing runs its jobs in any order. Over more functions than one job
// looks up and more flows than one job copies, each function gets back its
// own flow (bodies that differ in length show a flow copied to the wrong
// place) and one never kept gets none, in order or backwards.
TEST(KeptFlows, FreezingInAnyOrderGivesEachFunctionItsOwnFlow) {
  constexpr uint32_t count = 9000;
  const std::vector<std::vector<uint8_t>> bodies = {
      {0xC3}, {0x90, 0xC3}, {0x31, 0xC0, 0xC3}, {0x90, 0x90, 0x90, 0xC3}};
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces;
  std::vector<sim::ImageFunction> symbols;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t start = 0x1000 + 4 * i;
    pieces.push_back({start, bodies[i % bodies.size()]});
    symbols.push_back(symbol_at("f", start, start + 4));
  }
  auto never_kept = [](uint32_t i) { return i % 7 == 3; };
  size_t bytes_in_order = 0;
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "jobs backwards" : "jobs in order");
    laid_image laid(64, 0, pieces, symbols);
    sim::Image &image = laid.image;
    image.kept_flows = std::make_shared<sim::FlowStore>();
    for (uint32_t i = 0; i < count; ++i)
      if (!never_kept(i))
        sim::analyze_function(image, image.functions[i], false);
    image.kept_flows->freeze(image.functions,
                             [&](size_t n, const std::function<void(size_t)> &job) {
                               for (size_t k = 0; k < n; ++k)
                                 job(backwards ? n - 1 - k : k);
                             });
    EXPECT_EQ(image.kept_flows->size(), count - (count + 3) / 7);
    if (!backwards)
      bytes_in_order = image.kept_flows->bytes();
    EXPECT_EQ(image.kept_flows->bytes(), bytes_in_order);
    size_t wrong = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const sim::ImageFunction &f = image.functions[i];
      sim::FunctionFlow kept;
      const bool taken = image.kept_flows->take(image, f, false, kept);
      if (taken == never_kept(i) ||
          (taken && !difference(kept, sim::instruction_set_of(image).flow(image, f, false))
                         .empty()))
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

struct real_binary {
  const char *name;
  const char *path;
};
std::ostream &operator<<(std::ostream &out, const real_binary &b) { return out << b.name; }

class KeptFlowsOnRealBinaries : public testing::TestWithParam<real_binary> {
 protected:
  void SetUp() override {
    if (!exists(GetParam().path))
      GTEST_SKIP() << GetParam().path << " is not installed";
  }
};

TEST_P(KeptFlowsOnRealBinaries, AreTheFreshDecodes) {
  const kept_figures figures = check_kept_flows(GetParam().path);
  EXPECT_EQ(figures.differing, 0u) << figures.first_difference;
  // With full symbols nearly every extent and answer stays (97 % and more).
  EXPECT_GT(figures.taken * 10, figures.functions * 9)
      << figures.taken << " of " << figures.functions << " taken";
  std::cout << GetParam().name << ": " << figures.taken << " of " << figures.functions
            << " functions take their kept flow\n";
}

// The noreturn search fills in its answers after the waves decoded the
// callers: a store that forgets them gives back flows that run on past calls
// that never return.
TEST_P(KeptFlowsOnRealBinaries, ForgettingTheNoreturnAnswersIsCaught) {
  const kept_figures figures = check_kept_flows(
      GetParam().path, 1u << static_cast<unsigned>(sim::FlowQuestion::noreturn_target));
  EXPECT_GT(figures.differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Installed, KeptFlowsOnRealBinaries,
                         testing::Values(real_binary{"libc_x86_64", libc_path},
                                         real_binary{"libc_i386", "/lib/i386-linux-gnu/libc.so.6"},
                                         real_binary{"python3_11", python_path}),
                         testing::PrintToStringParamName());

}  // namespace
