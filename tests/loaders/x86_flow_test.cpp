/*
 * Checks the control flow that sim::analyze_function recovers from x86 machine code, along with
 * the recognition of callees that never return and the straight-line disassembly. Tests over the
 * compiled examples fetch an analysed image and hold its blocks, successors and jump lists against
 * objdump's text for the same addresses. Since compilers lay code out differently, those tests
 * state properties, and several count what they met so that they cannot pass on nothing. The
 * hand-laid shapes have fixed bytes, so there the expected blocks are written out to the byte.
 */
#include "instruction_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "loaders_fixtures.hpp"
#include "objdump_oracle.hpp"

namespace {

using namespace loaders_test;

const analysed_image &example(const example_binary &e) { return analysed(e.path); }

// Looked up by name in each example by the padding test, so a function added here has to exist in
// each of the builds.
const char *const flow_functions[] = {"dense_switch", "sparse_switch", "checked_double",
                                      "fail_with",    "sum_until",     "call_through",
                                      "main"};

TEST(AnalyzeFunction, ExamplesAgreeWithObjdump) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    // Checked before the comparison, since an empty listing would leave nothing to hold the flows
    // against.
    ASSERT_FALSE(a.listing.empty());
    for (const analysed_function &f : a.functions)
      compare_with_objdump(*f.function, f.flow, a.listing);
  }
}

TEST(AnalyzeFunction, JumpTablesBecomeSuccessorsInTableOrder) {
  struct Case {
    const char *function;
    // Table entries that share a target count once: the gaps of sparse_switch all lead to its
    // default, so nine cases and one default make 10.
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
      check_jump_table(a.named(c.function), c.distinct_targets);
    }
  }
}

TEST(AnalyzeFunction, OtherIndirectJumpsHaveNoSuccessors) {
  int indirect_jumps = 0, tail_calls = 0;
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    const analysed_function &f = a.named("call_through");
    // The function's own blocks come first in flow.blocks and external ones follow, so stopping at
    // own_block_count keeps to the function's code.
    for (int b = 0; b < f.flow.own_block_count; ++b) {
      const sim::FlowBlock &block = f.flow.blocks[b];
      const std::vector<uint32_t> chain = block_chain(f.flow, block);
      ASSERT_FALSE(chain.empty());
      // The block's last instruction decides how it ends. at() throws if objdump lists nothing at
      // that address, so a block that ends off objdump's instruction boundaries fails here.
      const std::string &last = a.listing.at(chain.back());
      // objdump prints a direct target with its symbol, as in "jmp 401159 <main+0xb9>", so a jmp
      // without '<' goes through a register or a plain memory operand. A RIP-relative operand
      // annotated with a symbol is passed over as well.
      if (last.compare(0, 3, "jmp") != 0 || last.find('<') != std::string::npos)
        continue;
      ++indirect_jumps;
      EXPECT_TRUE(block.successors.empty()) << last;
      // Listed once: unresolved, or a tail call where the function built a
      // frame and tore it down before the jump (the stack-protected build).
      const bool unresolved = std::binary_search(f.flow.unresolved_jumps.begin(),
                                                 f.flow.unresolved_jumps.end(), chain.back());
      // Both lists are searched by bisection, which holds only while the flow keeps them in
      // ascending address order.
      const bool tail_call =
          std::binary_search(f.flow.tail_calls.begin(), f.flow.tail_calls.end(), chain.back());
      // Differing bools mean that exactly one list has the jump. On failure the two are equal, so
      // unresolved alone tells "twice" (both true) from "nowhere" (both false).
      EXPECT_NE(unresolved, tail_call) << last << " is listed " << (unresolved ? "twice" : "nowhere");
      tail_calls += tail_call;
    }
  }
  // Summed over the examples together: one build with the shape is enough, but if compilers
  // stopped emitting it the loop above would check nothing and still pass.
  EXPECT_GT(indirect_jumps, 0) << "no example tail-calls through a pointer";
  EXPECT_GT(tail_calls, 0) << "no example tears its frame down before the jump";
}

// Whether objdump names a callee that never returns in a call's text.
bool calls_noreturn(const std::string &text) {
  if (text.compare(0, 4, "call") != 0)
    return false;
  // The '<' pins the start of the symbol and the end is left open, so "<abort" also finds
  // <abort@plt>, while "<exit" does not find <_exit>. Another callee that never returns has to be
  // added here once an example calls it.
  for (const char *name : {"<abort", "<exit", "<__stack_chk_fail", "<__libc_start_main"})
    if (text.find(name) != std::string::npos)
      return true;
  return false;
}

TEST(AnalyzeFunction, CallsEndBlocksOnlyWhenTheCalleeNeverReturns) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const analysed_image &a = example(e);
    // The first predicate picks the calls out of objdump's text and the second those whose callee
    // never returns. Both go by objdump's names, which keeps the expectation independent of
    // sim::is_noreturn_name.
    const int noreturn_calls = check_calls(
        a, [](const std::string &text) { return text.compare(0, 4, "call") == 0; },
        calls_noreturn);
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
      // Walks the addresses where objdump starts an instruction, so a gap between blocks is judged
      // by whole instructions: whatever the flow did not reach must be filler, not code it missed.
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

// One block of a hand-laid shape. The end is exclusive: {0, 5} and {5, 10} touch without sharing a
// byte.
struct expected_block {
  uint32_t start, end;  // offsets from the function's entry
  // Indexes into the case's block list. A conditional jump gives the following block first and
  // then its target, so {4, 0} in shape falls through to block 4 or loops back to block 0. When
  // both ways meet, the block is listed twice, as in same_target's {1, 1}.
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
    // How many of the blocks, from the front, belong to the function. shape has 7 blocks and own
    // 6, so block 6 is external; without external blocks it disappears, and the edge to it with it
    // ({5, 6} becomes {5}).
    size_t own;
    // The members from here on have defaults, so a plain case stops after own. Initialisers go by
    // position: a case that sets a later member must fill the earlier ones, as frame_tail does
    // before its {13}.
    std::vector<uint32_t> unresolved = {};  // offsets of the unresolved jumps
    const char *path = shapes_path;         // the i386 shapes are empty without gcc -m32
    std::vector<uint32_t> into = {};  // offsets of the jumps into the middle of an instruction
    std::vector<uint32_t> tail_calls = {};  // offsets of the jumps taken for tail calls
  };
  // External blocks are given by absolute address, which is known only once the image is loaded.
  const uint32_t out = after->start;
  // Bytes that the flow does not reach appear in no block. The targets of strides start 16 bytes
  // apart, at 32, 48, 64 and 80, and are 6 bytes long, which leaves gaps such as 38 to 48. An
  // unresolved jump ends its block without successors: spilled_got's jump leads to blocks 2 and 3,
  // but the one at 75 in escaped_spill stays unresolved, so nothing is listed from 77 up to 97.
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
      {"throws", false, {{0, 4, {1, 2}}, {4, 16, {}}, {16, 17, {}}}, 3},
      {"masked",
       false,
       {{0, 19, {1, 2, 3, 4}}, {19, 25, {}}, {25, 31, {}}, {31, 37, {}}, {37, 43, {}}},
       5},
      {"checked_before",
       false,
       {{0, 4, {1, 2}},
        {4, 11, {3}},
        {11, 16, {3, 7}},
        {16, 25, {4, 5, 6}},
        {25, 31, {}},
        {31, 37, {}},
        {37, 43, {}},
        {43, 46, {}}},
       8},
      {"byte_index", false, {{0, 14, {1, 2, 3}}, {14, 20, {}}, {20, 26, {}}, {26, 32, {}}}, 4},
      {"mask_short",
       false,
       {{0, 19, {1, 2}}, {19, 20, {}}, {20, 39, {3, 4}}, {39, 40, {}}, {40, 46, {}}},
       5},
      {"loose_bound",
       false,
       {{0, 5, {1, 4}}, {5, 21, {2, 3}}, {21, 27, {}}, {27, 33, {}}, {33, 36, {}}},
       5},
      {"pointer_tail", false, {{0, 2, {}}}, 1, {0}},
      {"framed_jump", false, {{0, 3, {}}}, 1, {1}},
      {"frame_tail", false, {{0, 15, {}}}, 1, {}, shapes_path, {}, {13}},
      {"byte_compare",
       false,
       {{0, 7, {1, 5}}, {7, 23, {2, 3, 4}}, {23, 29, {}}, {29, 35, {}}, {35, 41, {}}, {41, 44, {}}},
       6},
      {"covered", false, {{0, 18, {1, 2}}, {18, 24, {}}, {24, 30, {}}}, 3},
      {"computed_goto", false, {{0, 12, {1, 2}}, {12, 18, {}}, {18, 24, {}}}, 3},
      {"two_bounds",
       false,
       {{0, 5, {1, 1}},
        {5, 10, {2, 7}},
        {10, 26, {3, 4, 5, 6}},
        {26, 32, {}},
        {32, 38, {}},
        {38, 44, {}},
        {44, 50, {}},
        {50, 53, {}}},
       8},
      {"bound_before",
       false,
       {{0, 4, {1, 3}},
        {4, 9, {2, 4}},
        {9, 12, {}},
        {12, 17, {4, 9}},
        {17, 33, {5, 6, 7, 8}},
        {33, 39, {}},
        {39, 45, {}},
        {45, 51, {}},
        {51, 57, {}},
        {57, 60, {}}},
       10},
      {"label_base",
       false,
       {{0, 5, {1, 4}}, {5, 28, {2, 3}}, {28, 34, {}}, {34, 40, {}}, {40, 43, {}}},
       5},
      {"lea_sum", false, {{0, 5, {1, 4}}, {5, 23, {2, 3}}, {23, 29, {}}, {29, 35, {}}, {35, 38, {}}}, 5},
      {"strides",
       false,
       {{0, 18, {1, 2, 3, 4}}, {32, 38, {}}, {48, 54, {}}, {64, 70, {}}, {80, 86, {}}},
       5},
      {"case_bytes",
       false,
       {{0, 5, {1, 4}}, {5, 19, {2, 3, 4}}, {19, 25, {}}, {25, 31, {}}, {31, 34, {}}},
       5},
      {"got_call", false, {{0, 18, {}}}, 1, {}, shapes32_path},
      {"copied_got", false, {{0, 21, {}}}, 1, {}, shapes32_path},
      {"popped_got", false, {{0, 18, {}}}, 1, {}, shapes32_path},
      {"virtual_call", false, {{0, 13, {}}}, 1, {}, shapes32_path},
      {"clobbered_got", false, {{0, 25, {}}}, 1, {}, shapes32_path},
      {"memory_bound",
       false,
       {{0, 22, {1, 5}},
        {22, 36, {2, 3, 4}},
        {36, 43, {}},
        {43, 50, {}},
        {50, 57, {}},
        {57, 61, {}}},
       6,
       {},
       shapes32_path},
      {"import_tail", false, {{0, 17, {}}}, 1, {}, shapes32_path},
      {"unknown_tail", false, {{0, 7, {}}}, 1, {4}, shapes32_path},
      {"scaled_strides",
       false,
       {{0, 22, {1, 2, 3, 4}}, {24, 30, {}}, {48, 54, {}}, {72, 78, {}}, {96, 102, {}}},
       5},
      {"strides_past_end", false, {{0, 18, {1, 2}}, {30, 36, {}}, {46, 52, {}}}, 3},
      {"known_default", false, {{0, 12, {1, 2}}, {12, 13, {}}, {13, 20, {3}}, {20, 26, {}}}, 4},
      {"two_defaults",
       false,
       {{0, 4, {1, 2}}, {4, 13, {3}}, {13, 20, {3}}, {20, 22, {4, 5}}, {22, 28, {}}, {28, 34, {}}},
       6},
      {"default_then_table",
       false,
       {{0, 12, {1, 2}}, {12, 14, {3, 4, 5}}, {14, 30, {1}}, {30, 33, {}}, {33, 39, {}}, {39, 45, {}}},
       6},
      {"known_elsewhere", false, {{0, 9, {}}}, 1, {7}},
      {"known_tail", false, {{0, 14, {}}}, 1, {}, shapes_path, {}, {12}},
      {"byte_class",
       false,
       {{0, 7, {1, 4}}, {7, 39, {2, 3}}, {39, 45, {}}, {45, 51, {}}, {51, 54, {}}},
       5},
      {"spilled_got",
       false,
       {{0, 47, {1, 4}}, {47, 74, {2, 3}}, {74, 84, {}}, {84, 94, {}}, {94, 101, {}}},
       5,
       {},
       shapes32_path},
      {"escaped_spill",
       false,
       {{0, 50, {1, 2}}, {50, 77, {}}, {97, 104, {}}},
       3,
       {75},
       shapes32_path},
      {"argument_spill",
       false,
       {{0, 53, {1, 2}}, {53, 80, {}}, {100, 107, {}}},
       3,
       {78},
       shapes32_path},
      // The first decoded keeps its bytes: no block holds another's start.
      {"into_xor", false, {{0, 2, {1}}, {2, 8, {2, 1}}, {8, 10, {}}}, 3, {}, shapes_path, {8}},
      {"into_target", false, {{0, 2, {1}}, {5, 9, {2}}, {9, 10, {}}}, 3, {}, shapes_path, {7}},
  };
  // Keyed by path, so each shapes file is loaded once, when its first case comes up.
  std::map<std::string, sim::Image> images;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.function) +
                 (c.no_external_blocks ? " without external blocks" : ""));
    if (!*c.path)
      continue;  // no i386 toolchain
    auto loaded = images.find(c.path);
    if (loaded == images.end())
      loaded = images.emplace(c.path, sim::load_elf(c.path)).first;
    const sim::ImageFunction *f = loaded->second.function_named(c.function);
    ASSERT_NE(f, nullptr);
    const sim::FunctionFlow flow = sim::analyze_function(loaded->second, *f, c.no_external_blocks);
    EXPECT_EQ(flow.own_block_count, static_cast<int>(c.own));
    // Must stop the test, because the loop indexes flow.blocks by the expected count and would
    // read past the end of a shorter flow.
    ASSERT_EQ(flow.blocks.size(), c.blocks.size());
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      // Offsets of own blocks are moved by the function's start; external blocks are absolute
      // already and get 0.
      const uint32_t base = b < c.own ? f->start : 0;
      EXPECT_EQ(flow.blocks[b].start, base + c.blocks[b].start) << "block " << b;
      EXPECT_EQ(flow.blocks[b].end, base + c.blocks[b].end) << "block " << b;
      EXPECT_EQ(flow.blocks[b].successors, c.blocks[b].successors) << "block " << b;
    }
    // The jump lists are compared whole and in order, so a case that names no offsets still
    // demands that the flow reports none. For escaped_spill the 75 becomes f->start + 75.
    std::vector<uint32_t> unresolved;
    for (uint32_t offset : c.unresolved)
      unresolved.push_back(f->start + offset);
    EXPECT_EQ(flow.unresolved_jumps, unresolved);
    std::vector<uint32_t> tail_calls;
    for (uint32_t offset : c.tail_calls)
      tail_calls.push_back(f->start + offset);
    EXPECT_EQ(flow.tail_calls, tail_calls);
    std::vector<uint32_t> into;
    for (uint32_t offset : c.into)
      into.push_back(f->start + offset);
    EXPECT_EQ(flow.jumps_into_instructions, into);
    // Blocks must ascend without overlapping, while gaps are allowed. The check also crosses from
    // own to external blocks, so a shape that leaves for code below itself would fail it.
    for (size_t b = 1; b < flow.blocks.size(); ++b)
      EXPECT_LE(flow.blocks[b - 1].end, flow.blocks[b].start) << "blocks " << b - 1 << " and " << b;
    // Text is filled in by sim::decode_at and sim::disassemble_range; the flow leaves it empty for
    // its instructions.
    for (const sim::Instruction &i : flow.instructions)
      EXPECT_TRUE(i.text.empty()) << "a flow formats no text";
  }
}

TEST(IsNoreturnName, NamesWithTheirDecorations) {
  struct Case {
    const char *name;
    bool noreturn;
  };
  // A version, @plt or argument list after the name is ignored, but the name itself must match in
  // full: abort_handler and exit_group are refused although they begin with abort and exit. The
  // std::__throw_ functions are a family with varying endings, which std::__thrower() does not
  // belong to. A qualified name such as (anonymous namespace)::abort() is the program's own
  // function, not the library's.
  const Case cases[] = {
      {"abort", true},
      {"abort@plt", true},
      {"exit@GLIBC_2.2.5", true},
      {"_Unwind_Resume@GCC_3.0", true},
      {"__stack_chk_fail_local", true},
      {"__cxa_throw", true},
      {"std::terminate()", true},
      {"std::__throw_length_error(char const*)", true},
      {"std::__throw_bad_alloc()@plt", true},
      {"std::__throw_out_of_range_fmt(char const*, ...)", true},
      {"ExitProcess", true},
      {"FatalAppExitW", true},
      {"_CxxThrowException", true},
      {"ExitWindowsEx", false},
      {"printf", false},
      {"abort_handler", false},
      {"exit_group", false},
      {"std::__thrower()", false},
      {"std::terminate_handler_fn", false},
      {"(anonymous namespace)::abort()", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::is_noreturn_name(c.name), c.noreturn) << c.name;
}

TEST(Disassemble, ListingMatchesObjdumpAndDecodingFailsCleanly) {
  const sim::Image image = sim::load_elf(shapes_path);
  const listing_t listing = objdump_listing(shapes_path);
  // front and back serve as the lowest and highest functions, so the range relies on the image
  // keeping its functions in address order.
  const sim::ImageFunction &first = image.functions.front();
  const sim::ImageFunction &last = image.functions.back();
  const std::vector<sim::Instruction> range = sim::disassemble_range(image, first.start, last.end);
  std::vector<uint32_t> starts;
  for (const sim::Instruction &i : range)
    starts.push_back(i.address);
  // Comparing start addresses checks the lengths too: one instruction decoded too long or too
  // short moves the next start away from objdump's. The sweep also covers whatever lies between
  // the functions.
  EXPECT_EQ(starts, listed_between(listing, first.start, last.end));
  // front() on an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(range.empty());
  EXPECT_EQ(range.front().text, "cmp edi, 0x1");

  EXPECT_FALSE(sim::decode_at(image, 0).has_value()) << "outside every segment";
  // end() is exclusive, so this is the first address past the last segment and catches a bound
  // that is off by one.
  EXPECT_FALSE(sim::decode_at(image, image.segments.back().end()).has_value());
  // Where nothing can be decoded, the range comes back empty instead of throwing.
  EXPECT_TRUE(sim::disassemble_range(image, 0, 16).empty());
}

}  // namespace
