// A worker's findings cross a pipe as bytes: what the parent reads back must
// be every field the worker found, and bytes cut short or naming a function
// outside the run must not read at all.
#include "loop_stream.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "commands.hpp"

namespace sim::app {
namespace {

// Nearly every field gets a value other than its default, and neighbouring fields mostly differ,
// so that one dropped or swapped on the way shows up in the comparison. The loop is irreducible
// with two entries, and entries and entry_eas list them in the same order.
sim::view::LoopFacts facts_with_traits() {
  sim::view::LoopFacts f;
  f.loop = 1;
  f.parent = 0;
  f.depth = 2;
  f.header = 3;
  f.header_ea = 0x1010;
  f.reducible = false;
  f.entries = {3, 4};
  f.entry_eas = {0x1010, 0x1018};
  f.exits = {{3, 7, 0x1014, 0x1040}, {4, 8, 0x101c, 0x1050}};
  f.block_count = 2;
  f.instruction_count = 5;
  analysis::LoopTraits &t = f.traits;
  t.conditions = {"ecx == 0x100", "byte [rdi] == 0"};
  // One number for each of the two exits, in falling order, so that a decoder which merely counted
  // them up would not match.
  t.exit_condition = {1, 0};
  t.trip_count = 256;
  // A negative number and an empty optional have to survive the trip as well.
  t.induction = analysis::Induction{"ecx", -1, 256, std::nullopt};
  t.calls = {"memcpy", "strlen"};
  t.more_calls = true;
  t.indirect_call = true;
  // The two walks differ in their flags, and only the second has an address and a name, so both
  // the empty and the filled form are sent.
  t.walks = {{"byte [rdi]", 1, 1, true, false, false, 0, ""},
             {"dword [rax*4+0x2000]", 0, 4, true, false, true, 0x2000, "crc_table"}};
  t.more_walks = true;
  t.tags = {"scan", "crypto:crc32"};
  t.flattening = 0.25;
  return f;
}

// The list points at the struct's own members. A copy would still point at the functions of the
// original, so a run is built in place and passed by reference, and it must outlive any findings
// made from it.
struct TwoFunctions {
  Function first{0x1000, 0x1100, "first", {}}, second{0x1100, 0x1200, "second", {}};
  std::vector<const Function *> fns{&first, &second};
};

// The loops name the functions in the reverse of the run's order, so a decoder cannot get them
// right by counting along. The second loop has no blocks, ranges or forest, which sends lists with
// a count of zero. The last two lists hold different jumps and byte counts, so swapping them would
// be noticed.
Findings findings_of(const TwoFunctions &run) {
  Findings found;
  PaintedLoop outer;
  outer.function = run.fns[1];
  outer.blocks = {0, 2};
  outer.painted = {0x1100, 0x1104, 0x1120};
  outer.ranges = {{0x1100, 0x1108}, {0x1120, 0x1124}};
  // A loop left at its defaults comes before the full one, so reading must go on at the right byte
  // after a record of empty lists.
  outer.forest = {sim::view::LoopFacts{}, facts_with_traits()};
  found.loops.push_back(outer);
  PaintedLoop bare;
  bare.function = run.fns[0];
  bare.painted = {0x1000};
  found.loops.push_back(bare);
  found.unresolved.push_back({run.fns[0], {0x1004, 0x1008}, 12});
  found.into_instructions.push_back({run.fns[1], {0x1101}, 0});
  return found;
}

// Comparing the JSON covers the fields the program reports without naming each one here; the test
// below checks some others directly.
std::string forest_json(const std::vector<sim::view::LoopFacts> &forest) {
  std::ostringstream out;
  write_loop_facts_json(forest, out);
  return out.str();
}

TEST(LoopStream, EveryFieldComesBack) {
  const TwoFunctions run;
  Findings sent = findings_of(run);
  // Built afresh and not taken from `sent`, so the expected values hold whatever encoding does to
  // the findings it is given.
  const Findings original = findings_of(run);
  const std::string bytes = encode_findings(sent, run.fns.data(), run.fns.size());
  Findings got;
  ASSERT_TRUE(decode_findings(bytes, run.fns.data(), run.fns.size(), got));
  ASSERT_EQ(got.loops.size(), original.loops.size());
  for (size_t i = 0; i < got.loops.size(); ++i) {
    const PaintedLoop &a = original.loops[i], &b = got.loops[i];
    // This compares pointers: a decoded loop must refer to the very function in the run's array,
    // not to an equal one.
    EXPECT_EQ(a.function, b.function) << i;
    EXPECT_EQ(a.blocks, b.blocks) << i;
    EXPECT_EQ(a.painted, b.painted) << i;
    EXPECT_EQ(a.ranges, b.ranges) << i;
    EXPECT_EQ(forest_json(a.forest), forest_json(b.forest)) << i;
    ASSERT_EQ(a.forest.size(), b.forest.size()) << i;
    for (size_t k = 0; k < a.forest.size(); ++k) {
      // What the JSON leaves out of a loop: its numbers in the chart.
      EXPECT_EQ(a.forest[k].header, b.forest[k].header);
      EXPECT_EQ(a.forest[k].entries, b.forest[k].entries);
      EXPECT_EQ(a.forest[k].traits.conditions, b.forest[k].traits.conditions);
      EXPECT_EQ(a.forest[k].traits.exit_condition, b.forest[k].traits.exit_condition);
    }
  }
  // Both lists have the same element type, so one loop checks them through pointers, without
  // copying either.
  for (const auto &[want, have] : {std::make_pair(&original.unresolved, &got.unresolved),
                                   std::make_pair(&original.into_instructions,
                                                  &got.into_instructions)}) {
    ASSERT_EQ(want->size(), have->size());
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*want)[i].function, (*have)[i].function);
      EXPECT_EQ((*want)[i].jumps, (*have)[i].jumps);
      EXPECT_EQ((*want)[i].bytes_in_no_block, (*have)[i].bytes_in_no_block);
    }
  }
  // And the same bytes again: nothing was lost or added on the way.
  EXPECT_EQ(encode_findings(got, run.fns.data(), run.fns.size()), bytes);
}

TEST(LoopStream, BytesCutShortOrLongerOrOutsideTheRunDoNotRead) {
  const TwoFunctions run;
  Findings sent = findings_of(run);
  const std::string bytes = encode_findings(sent, run.fns.data(), run.fns.size());
  Findings got;
  // Each proper prefix is tried, from the empty string to one byte short, so a cut that falls
  // exactly between two fields or lists must be refused too.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(decode_findings(bytes.substr(0, cut), run.fns.data(), run.fns.size(), got))
        << "cut at " << cut << " of " << bytes.size();
  // One extra byte is also an error: a decoder that stopped after the last list without checking
  // for the end would accept it.
  EXPECT_FALSE(decode_findings(bytes + '\0', run.fns.data(), run.fns.size(), got));
  // The first loop is the second function's: a run of one has no such function.
  EXPECT_FALSE(decode_findings(bytes, run.fns.data(), 1, got));
}

TEST(LoopStream, EachRowNamesItsOwnFunctionInAnyOrder) {
  std::vector<Function> functions;
  for (ea_t i = 0; i < 6; ++i)
    functions.push_back({0x1000 + 0x100 * i, 0x1100 + 0x100 * i, "f" + std::to_string(i), {}});
  std::vector<const Function *> fns;
  // The pointers are taken only once the vector is full, because growing it would move the
  // functions and leave earlier pointers dangling.
  for (const Function &fn : functions)
    fns.push_back(&fn);
  // Rising, falling, repeated and jumping orders, and one that names only the last function, so
  // that a lookup which expects the next function to lie after the previous one is caught.
  const std::vector<std::vector<size_t>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {0, 0, 3, 3, 5, 5},
      {2, 5, 0, 4, 1, 3, 3, 0}, {5}, {1, 3, 0, 2, 4, 1, 5, 0, 2}};
  for (const std::vector<size_t> &order : orders) {
    Findings sent;
    for (size_t i = 0; i < order.size(); ++i) {
      const size_t place = order[i];
      PaintedLoop loop;
      loop.function = fns[place];
      loop.painted = {fns[place]->start};
      sent.loops.push_back(loop);
      // Another order in each list.
      sent.unresolved.push_back({fns[order[order.size() - 1 - i]], {}, 0});
      // The place is also sent as the byte count. With the order 0 to 5, the first row of this
      // list names function 0 while the first unresolved row names function 5, so a position
      // carried over from one list to the next would give the wrong function.
      sent.into_instructions.push_back({fns[place], {fns[place]->start + 1}, place});
    }
    // Copied before encoding, so that the check does not depend on what encoding leaves in `sent`.
    const Findings original = sent;
    Findings got;
    ASSERT_TRUE(decode_findings(encode_findings(sent, fns.data(), fns.size()), fns.data(),
                                fns.size(), got));
    ASSERT_EQ(got.loops.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(got.loops[i].function, original.loops[i].function) << i;
      EXPECT_EQ(got.unresolved[i].function, original.unresolved[i].function) << i;
      EXPECT_EQ(got.into_instructions[i].function, original.into_instructions[i].function) << i;
    }
  }
}

// The parent reads what a worker built from the same source: the layout is
// each number's own bytes in turn, a list's count first.
TEST(LoopStream, TheBytesAreEachNumberInTurn) {
  const TwoFunctions run;
  Findings sent;
  sent.unresolved.push_back({run.fns[1], {0x1104, 0x1108}, 12});
  std::string want;
  // Appends the value's bytes as they lie in memory, so the type of each argument sets how many
  // bytes are expected, and the byte order is the host's own.
  const auto put = [&want](auto v) { want.append(reinterpret_cast<const char *>(&v), sizeof v); };
  put(uint32_t{0});  // loops
  put(uint32_t{1});  // unresolved
  // A function travels as its position in the run, counted from zero, and not as its address: here
  // 1 stands for the function at 0x1100.
  put(uint32_t{1});  // the second function of the run
  // The count of jumps, followed by the two addresses themselves.
  put(uint32_t{2});
  put(ea_t{0x1104});
  put(ea_t{0x1108});
  // Taking the type from the field keeps the expected width right if the field's type changes.
  put(decltype(Unresolved::bytes_in_no_block){12});
  put(uint32_t{0});  // into instructions
  EXPECT_EQ(encode_findings(sent, run.fns.data(), run.fns.size()), want);
}

// The cases are a default value, one with differing counts, and one with zero counts and the last
// flag set. The numbers are compared through the text made from them, `unloaded` on its own.
TEST(LoopStream, TheHeapLeftoverComesBack) {
  const HostSession::Leftover cases[] = {{}, {3, 4096, 1, 2, false}, {0, 0, 0, 0, true}};
  // Each case is copied, since the array is const, and copied again into `want` before encoding,
  // so the expected value stays as it was given.
  for (HostSession::Leftover c : cases) {
    const HostSession::Leftover want = c;
    const std::string bytes = encode_leftover(c);
    HostSession::Leftover got;
    ASSERT_TRUE(decode_leftover(bytes, got));
    EXPECT_EQ(HostSession::heap_text(got), HostSession::heap_text(want));
    EXPECT_EQ(got.unloaded, want.unloaded);
    // Even the loss of the final byte alone must make the read fail.
    EXPECT_FALSE(decode_leftover(bytes.substr(0, bytes.size() - 1), got));
  }
}

}  // namespace
}  // namespace sim::app
