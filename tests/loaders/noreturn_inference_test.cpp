/*
 * Runs function discovery on small images and checks which routines it marks as never returning,
 * with the reason text it gives. Two tests load an assembled example and look at the reasons, then
 * at the flow of callers. The third builds its machine code in memory to get a very long call
 * chain. Discovery has to run before a reason or a flow is read, as it fills in what both rely on.
 */
#include "noreturn_inference.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "loaders_fixtures.hpp"
#include "x86_flow.hpp"

namespace {

// Gives an empty function after recording the failure, so callers can use the reference without a
// null check. EXPECT is used because gtest's ASSERT macros need a function that returns void.
const sim::ImageFunction &named(const sim::Image &image, const char *name) {
  const sim::ImageFunction *function = image.function_named(name);
  EXPECT_NE(function, nullptr) << name;
  static const sim::ImageFunction none;
  return function ? *function : none;
}

// examples/noreturn.S: which routines are found never to return, and why.
TEST(InferNoreturn, SmallCallGraphWithRecursion) {
  sim::Image image = sim::load_elf(noreturn_path);
  sim::discover_functions(image);
  struct Case {
    const char *function;
    const char *reason;  // null: it returns, or its name says so already
  };
  // A cycle of calls counts as never returning when no path leaves it by a return: ping and pong
  // call each other, and countdown calls itself. recurses_and_returns is the opposite case.
  const Case cases[] = {
      {"abort", nullptr},  // named: never inferred
      {"die", "every path calls abort"},
      {"die_either", "every path calls die or abort"},
      {"trap", "every path ends in ud2 or int3"},
      {"spin", "every path loops forever"},
      {"tail_to_die", "every path calls die"},
      {"countdown", "every path calls countdown or die"},
      {"ping", "every path calls pong or die_either"},
      {"pong", "every path calls ping"},
      {"after_die", "every path calls tail_to_die"},
      {"entry", "every path calls die"},
      {"sometimes", nullptr},
      {"recurses_and_returns", nullptr},
      {"unknown_jump", nullptr},
  };
  for (const Case &c : cases) {
    const std::string *reason = image.noreturn_reason(named(image, c.function).start);
    // In the else branch the message dereferences `reason`, which is evaluated only if the
    // expectation fails, and then the pointer is not null.
    if (c.reason)
      EXPECT_TRUE(reason && *reason == c.reason)
          << c.function << ": " << (reason ? *reason : "returns");
    else
      EXPECT_EQ(reason, nullptr) << c.function << ": " << *reason;
  }
}

// A call to a routine found never to return ends the caller's block, and the
// flow says why at the call.
TEST(InferNoreturn, CallersFlowIsCutAfterTheCall) {
  sim::Image image = sim::load_elf(noreturn_path);
  sim::discover_functions(image);
  const sim::ImageFunction &after_die = named(image, "after_die");
  const sim::FunctionFlow flow = sim::analyze_function(image, after_die, false);
  ASSERT_EQ(flow.own_block_count, 1);
  // The call is 5 bytes long, an opcode and a 32-bit displacement, so the single block holds just
  // that instruction.
  EXPECT_EQ(flow.blocks[0].end, after_die.start + 5) << "the add and ret after the call";
  EXPECT_TRUE(flow.blocks[0].successors.empty());
  EXPECT_FALSE(flow.returns);
  const auto calls = sim::noreturn_calls(image, flow);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, after_die.start);
  EXPECT_EQ(calls[0].second, "every path calls die");

  // A call that never returns ends its own path only: this function has one and still returns by
  // another path.
  const sim::FunctionFlow sometimes =
      sim::analyze_function(image, named(image, "sometimes"), false);
  EXPECT_TRUE(sometimes.returns);
  ASSERT_EQ(sim::noreturn_calls(image, sometimes).size(), 1u);
  EXPECT_EQ(sim::noreturn_calls(image, sometimes)[0].second, "every path calls abort");
}

// A chain of 20,000 routines, each calling the next and then returning, the
// last one trapping: every one of them is found, by a worklist, not a
// recursion as deep as the chain.
TEST(InferNoreturn, LongChainOfCalls) {
  constexpr uint32_t count = 20000, size = 8, base = 0x1000;
  // Each routine has an 8-byte slot: a 5-byte call, a one-byte ret and two bytes of int3 left from
  // this fill.
  std::vector<uint8_t> code(count * size, 0xCC);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    uint8_t *at = &code[i * size];
    // The displacement counts from the end of the call: 8 - 5 = 3 bytes on is the next slot. It is
    // stored low byte first, as 03 00 00 00.
    const int32_t rel = static_cast<int32_t>(size - 5);  // to the next routine
    at[0] = 0xE8;
    for (int b = 0; b < 4; ++b)
      at[1 + b] = static_cast<uint8_t>(uint32_t(rel) >> (8 * b));
    at[5] = 0xC3;
  }
  code[(count - 1) * size] = 0x0F;  // ud2
  code[(count - 1) * size + 1] = 0x0B;
  sim::Image image;
  image.bitness = 64;
  sim::Segment text;
  text.name = ".text";
  text.start = base;
  text.size = text.stored = static_cast<uint32_t>(code.size());
  // The segment points into `code`, which must outlive the image and must not be resized after
  // this.
  text.data = code.data();
  text.executable = true;
  image.segments.push_back(text);
  // Only the first routine is given; the other 19,999 have to be found by following the calls.
  sim::ImageFunction first;
  first.name = "first";
  first.start = base;
  first.end = base + size;
  image.functions.push_back(first);

  const sim::DiscoveryStats stats = sim::discover_functions(image);
  ASSERT_EQ(image.functions.size(), count);
  EXPECT_EQ(stats.noreturn_inferred, count);
  EXPECT_EQ(image.noreturn_functions.size(), count);
  const std::string *last = image.noreturn_reason(base + (count - 1) * size);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, "every path ends in ud2");
  const std::string *second_last = image.noreturn_reason(base + (count - 2) * size);
  ASSERT_NE(second_last, nullptr);
  // A routine found by its address is named with eight hex digits: 0x1000 + 19999 * 8 = 0x280f8
  // gives sub_000280f8.
  EXPECT_EQ(*second_last, "every path calls sub_" + [] {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", base + (count - 1) * size);
    return std::string(text);
  }());
}

}  // namespace
