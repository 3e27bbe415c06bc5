#include "x86_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loaders_fixtures.hpp"

namespace {

// objdump's linear listing of a file: instruction start -> its text.
using listing_t = std::map<uint32_t, std::string>;

listing_t objdump_listing(const std::string &path) {
  const std::string command = std::string(objdump_path) +
                              " -d -z -w -M intel --no-show-raw-insn '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  listing_t listing;
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return listing;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    // "  401000:\tcmp    edi,0x1": indented address, colon, tab, text.
    if (line[0] != ' ')
      continue;
    char *end = nullptr;
    const unsigned long address = std::strtoul(line, &end, 16);
    if (end == line || end[0] != ':' || end[1] != '\t')
      continue;
    std::string text = end + 2;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    if (text.empty())
      continue;
    listing.emplace(static_cast<uint32_t>(address), text);
  }
  return listing;
}

struct analysed_function {
  const sim::ImageFunction *function;
  sim::FunctionFlow flow;
};

// One loaded image with its objdump listing and the flow of every function.
struct analysed_image {
  explicit analysed_image(const std::string &path)
      : image(sim::load_elf(path)), listing(objdump_listing(path)) {
    for (const sim::ImageFunction &f : image.functions)
      functions.push_back({&f, sim::analyze_function(image, f, false)});
  }
  const analysed_function &named(const std::string &name) const {
    for (const analysed_function &a : functions)
      if (a.function->name == name)
        return a;
    throw std::runtime_error("no function " + name);
  }

  sim::Image image;
  listing_t listing;
  std::vector<analysed_function> functions;
};

const analysed_image &example(const example_binary &e) {
  static std::map<std::string, std::unique_ptr<analysed_image>> cache;
  std::unique_ptr<analysed_image> &slot = cache[e.path];
  if (!slot)
    slot = std::make_unique<analysed_image>(e.path);
  return *slot;
}

// The instruction starts of one block, following the builder's instructions
// from start; empty when they do not chain exactly up to end.
std::vector<uint32_t> block_chain(const sim::FunctionFlow &flow, const sim::FlowBlock &block) {
  auto by_address = [](const sim::Instruction &i, uint32_t ea) { return i.address < ea; };
  std::vector<uint32_t> chain;
  uint32_t at = block.start;
  while (at < block.end) {
    auto found =
        std::lower_bound(flow.instructions.begin(), flow.instructions.end(), at, by_address);
    if (found == flow.instructions.end() || found->address != at)
      return {};
    chain.push_back(at);
    at = found->end();
  }
  return at == block.end ? chain : std::vector<uint32_t>{};
}

std::vector<uint32_t> listed_between(const listing_t &listing, uint32_t start, uint32_t end) {
  std::vector<uint32_t> starts;
  for (auto it = listing.lower_bound(start); it != listing.end() && it->first < end; ++it)
    starts.push_back(it->first);
  return starts;
}

// Failures of the structure every flow must have, one line each.
std::vector<std::string> structure_faults(const sim::ImageFunction &f,
                                          const sim::FunctionFlow &flow) {
  std::vector<std::string> faults;
  const int count = static_cast<int>(flow.blocks.size());
  if (flow.own_block_count > 0 && flow.blocks[0].start != f.start)
    faults.push_back("block 0 is not at the entry");
  for (int b = 0; b < count; ++b) {
    const sim::FlowBlock &block = flow.blocks[b];
    const bool own = b < flow.own_block_count;
    if (block.start >= block.end)
      faults.push_back("block " + std::to_string(b) + " is empty");
    if (own && b > 1 && flow.blocks[b - 1].start >= block.start)
      faults.push_back("block " + std::to_string(b) + " out of order");
    if (own && !f.contains(block.start))
      faults.push_back("own block " + std::to_string(b) + " outside the function");
    if (!own && (f.contains(block.start) || !block.successors.empty()))
      faults.push_back("external block " + std::to_string(b) + " inside or with successors");
    if (!own && b > flow.own_block_count && flow.blocks[b - 1].start >= block.start)
      faults.push_back("external block " + std::to_string(b) + " out of order");
    for (int s : block.successors)
      if (s < 0 || s >= count)
        faults.push_back("block " + std::to_string(b) + " has successor " + std::to_string(s));
  }
  return faults;
}

// Mismatches between the builder's own blocks and objdump over the same ranges.
int compare_with_objdump(const sim::ImageFunction &f, const sim::FunctionFlow &flow,
                         const listing_t &listing) {
  int mismatches = 0;
  for (const std::string &fault : structure_faults(f, flow)) {
    ADD_FAILURE() << f.name << ": " << fault;
    ++mismatches;
  }
  for (int b = 0; b < flow.own_block_count; ++b) {
    const sim::FlowBlock &block = flow.blocks[b];
    const std::vector<uint32_t> ours = block_chain(flow, block);
    const std::vector<uint32_t> theirs = listed_between(listing, block.start, block.end);
    if (ours != theirs) {
      ++mismatches;
      ADD_FAILURE() << f.name << " block " << b << " [0x" << std::hex << block.start << ", 0x"
                    << block.end << "): " << std::dec << ours.size() << " instructions here, "
                    << theirs.size() << " in objdump";
    }
  }
  return mismatches;
}

const sim::FlowBlock *own_block_at(const sim::FunctionFlow &flow, uint32_t ea,
                                   int *number = nullptr) {
  for (int b = 0; b < flow.own_block_count; ++b)
    if (ea >= flow.blocks[b].start && ea < flow.blocks[b].end) {
      if (number)
        *number = b;
      return &flow.blocks[b];
    }
  return nullptr;
}

bool is_padding(const std::string &text) {
  for (const char *form : {"nop", "xchg   ax,ax", "data16", "cs nop", "int3", "lea    esi,[esi",
                           "lea    edi,[edi", "ds nop", "ud2"})
    if (text.compare(0, std::string(form).size(), form) == 0)
      return true;
  return false;
}

const char *const flow_functions[] = {"dense_switch", "sparse_switch", "checked_double",
                                      "fail_with",    "sum_until",     "call_through",
                                      "main"};

TEST(AnalyzeFunction, ExamplesAgreeWithObjdump) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    ASSERT_FALSE(a.listing.empty());
    for (const analysed_function &f : a.functions)
      compare_with_objdump(*f.function, f.flow, a.listing);
  }
}

TEST(AnalyzeFunction, CLibrariesAgreeWithObjdump) {
  for (const char *path : c_libraries) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    const sim::Image libc = sim::load_elf(path);
    const auto loaded = std::chrono::steady_clock::now();
    const listing_t listing = objdump_listing(path);
    const auto listed = std::chrono::steady_clock::now();
    ASSERT_GT(libc.functions.size(), 1000u);

    int mismatches = 0, blocks = 0, tables = 0;
    double slowest = 0, analysis = 0;
    std::string slowest_name;
    for (const sim::ImageFunction &f : libc.functions) {
      const auto before = std::chrono::steady_clock::now();
      const sim::FunctionFlow flow = sim::analyze_function(libc, f, false);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
      analysis += took;
      if (took > slowest) {
        slowest = took;
        slowest_name = f.name;
      }
      blocks += flow.own_block_count;
      for (int b = 0; b < flow.own_block_count; ++b)
        tables += flow.blocks[b].successors.size() > 2;
      mismatches += compare_with_objdump(f, flow, listing);
      if (mismatches > 20)
        FAIL() << "too many mismatches";
    }
    auto seconds = [](auto from, auto to) {
      return std::chrono::duration<double>(to - from).count();
    };
    std::cout << "[ figures  ] " << path << ": " << libc.functions.size() << " functions, "
              << blocks << " blocks, " << tables << " jump tables; load "
              << seconds(started, loaded) << " s, objdump " << seconds(loaded, listed)
              << " s, analysis " << analysis << " s; slowest " << slowest_name << " " << slowest
              << " s\n";
    EXPECT_LT(seconds(started, loaded), 1.0);
    EXPECT_LT(slowest, 1.0);
  }
}

TEST(AnalyzeFunction, JumpTablesBecomeSuccessorsInTableOrder) {
  struct Case {
    const char *function;
    size_t distinct_targets;
  };
  const Case cases[] = {
      {"dense_switch", 10},   // cases 0..9
      {"sparse_switch", 10},  // nine cases and the default filling the gaps
  };
  for (const example_binary &e : example_binaries) {
    const analysed_image &a = example(e);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(e.name) + " " + c.function);
      const analysed_function &f = a.named(c.function);
      const sim::FlowBlock *dispatch = nullptr;
      for (int b = 0; b < f.flow.own_block_count; ++b)
        if (f.flow.blocks[b].successors.size() > 2) {
          EXPECT_EQ(dispatch, nullptr) << "two dispatching blocks";
          dispatch = &f.flow.blocks[b];
        }
      ASSERT_NE(dispatch, nullptr) << "no jump table resolved";
      const std::set<int> distinct(dispatch->successors.begin(), dispatch->successors.end());
      EXPECT_EQ(distinct.size(), dispatch->successors.size()) << "repeated table target";
      EXPECT_EQ(dispatch->successors.size(), c.distinct_targets);
      for (int s : dispatch->successors)
        EXPECT_LT(s, f.flow.own_block_count) << "table target outside the function";
    }
  }
}

TEST(AnalyzeFunction, OtherIndirectJumpsHaveNoSuccessors) {
  int indirect_jumps = 0;
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    const analysed_function &f = a.named("call_through");
    for (int b = 0; b < f.flow.own_block_count; ++b) {
      const sim::FlowBlock &block = f.flow.blocks[b];
      const std::vector<uint32_t> chain = block_chain(f.flow, block);
      ASSERT_FALSE(chain.empty());
      const std::string &last = a.listing.at(chain.back());
      if (last.compare(0, 3, "jmp") != 0 || last.find('<') != std::string::npos)
        continue;
      ++indirect_jumps;
      EXPECT_TRUE(block.successors.empty()) << last;
    }
  }
  EXPECT_GT(indirect_jumps, 0) << "no example tail-calls through a pointer";
}

// Whether objdump names a callee that never returns in a call's text.
bool calls_noreturn(const std::string &text) {
  if (text.compare(0, 4, "call") != 0)
    return false;
  for (const char *name : {"<abort", "<exit", "<__stack_chk_fail", "<__libc_start_main"})
    if (text.find(name) != std::string::npos)
      return true;
  return false;
}

TEST(AnalyzeFunction, CallsEndBlocksOnlyWhenTheCalleeNeverReturns) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    int noreturn_calls = 0;
    for (const analysed_function &f : a.functions) {
      for (const sim::Instruction &i : f.flow.instructions) {
        const std::string &text = a.listing.at(i.address);
        if (text.compare(0, 4, "call") != 0)
          continue;
        const sim::FlowBlock *block = own_block_at(f.flow, i.address);
        ASSERT_NE(block, nullptr);
        if (calls_noreturn(text)) {
          ++noreturn_calls;
          EXPECT_EQ(block->end, i.end()) << f.function->name << ": " << text;
          EXPECT_TRUE(block->successors.empty()) << f.function->name << ": " << text;
        } else if (block->end == i.end()) {
          // Ended only because a jump targets the next instruction, or
          // because the function ends there (a callee that the
          // compiler knew never returns, but not by a listed name).
          ASSERT_EQ(block->successors.size(), 1u) << f.function->name << ": " << text;
          EXPECT_EQ(f.flow.blocks[block->successors[0]].start, i.end())
              << f.function->name << ": " << text;
        }
      }
    }
    EXPECT_GE(noreturn_calls, 2) << "abort and exit";
  }
}

TEST(AnalyzeFunction, UnreachedPaddingIsInNoBlock) {
  int unreached = 0;
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    for (const char *name : flow_functions) {
      const analysed_function &f = a.named(name);
      for (uint32_t ea : listed_between(a.listing, f.function->start, f.function->end)) {
        if (own_block_at(f.flow, ea))
          continue;
        ++unreached;
        EXPECT_TRUE(is_padding(a.listing.at(ea)))
            << name << " 0x" << std::hex << ea << ": " << a.listing.at(ea) << " is in no block";
      }
    }
  }
  EXPECT_GT(unreached, 0) << "no example has padding inside a function";
}

struct expected_block {
  uint32_t start, end;  // offsets from the function's entry
  std::vector<int> successors;
};

TEST(AnalyzeFunction, HandLaidShapes) {
  const sim::Image image = sim::load_elf(shapes_path);
  const sim::ImageFunction *after = image.function_named("after");
  ASSERT_NE(after, nullptr);
  struct Case {
    const char *function;
    bool no_external_blocks;
    std::vector<expected_block> blocks;  // external ones with absolute addresses
    size_t own;
  };
  const uint32_t out = after->start;
  const Case cases[] = {
      {"shape",
       false,
       {{0, 5, {1, 2}},
        {5, 10, {3}},
        {10, 13, {3}},
        {13, 18, {4, 0}},
        {18, 20, {5, 6}},
        {20, 21, {}},
        {out, out + 1, {}}},
       6},
      {"shape",
       true,
       {{0, 5, {1, 2}}, {5, 10, {3}}, {10, 13, {3}}, {13, 18, {4, 0}}, {18, 20, {5}}, {20, 21, {}}},
       6},
      {"same_target", false, {{0, 4, {1, 1}}, {4, 5, {}}}, 2},
      {"dies", false, {{0, 5, {}}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.function) +
                 (c.no_external_blocks ? " without external blocks" : ""));
    const sim::ImageFunction *f = image.function_named(c.function);
    ASSERT_NE(f, nullptr);
    const sim::FunctionFlow flow = sim::analyze_function(image, *f, c.no_external_blocks);
    EXPECT_EQ(flow.own_block_count, static_cast<int>(c.own));
    ASSERT_EQ(flow.blocks.size(), c.blocks.size());
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      const uint32_t base = b < c.own ? f->start : 0;
      EXPECT_EQ(flow.blocks[b].start, base + c.blocks[b].start) << "block " << b;
      EXPECT_EQ(flow.blocks[b].end, base + c.blocks[b].end) << "block " << b;
      EXPECT_EQ(flow.blocks[b].successors, c.blocks[b].successors) << "block " << b;
    }
  }
}

TEST(Disassemble, ListingMatchesObjdumpAndDecodingFailsCleanly) {
  const sim::Image image = sim::load_elf(shapes_path);
  const listing_t listing = objdump_listing(shapes_path);
  const sim::ImageFunction &first = image.functions.front();
  const sim::ImageFunction &last = image.functions.back();
  const std::vector<sim::Instruction> range = sim::disassemble_range(image, first.start, last.end);
  std::vector<uint32_t> starts;
  for (const sim::Instruction &i : range)
    starts.push_back(i.address);
  EXPECT_EQ(starts, listed_between(listing, first.start, last.end));
  ASSERT_FALSE(range.empty());
  EXPECT_EQ(range.front().text, "cmp edi, 0x1");

  EXPECT_FALSE(sim::decode_at(image, 0).has_value()) << "outside every segment";
  EXPECT_FALSE(sim::decode_at(image, image.segments.back().end()).has_value());
  EXPECT_TRUE(sim::disassemble_range(image, 0, 16).empty());
}

}  // namespace
