// The rules of what a loop does, each on a small chart whose operations are
// written by hand: the cases that must carry a tag beside the near misses
// that must not.
#include "loop_traits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace sim::analysis {
namespace {

using Kind = Operation::Kind;

// The ids double as bit positions in Operation::written, so each must stay below 64. sp is the one
// id that HandFacts::is_stack_register accepts.
constexpr RegisterId r0 = 0, r1 = 1, r2 = 2, r3 = 3, sp = 4, r6 = 6, r7 = 7;

// The default size of 4 makes a dword operand; the byte-sized cases pass 1 and the address cases
// 8.
Operand reg(RegisterId r, uint8_t size = 4) {
  Operand o;
  o.kind = Operand::Kind::reg;
  o.reg = r;
  o.size = size;
  return o;
}
Operand imm(int64_t value) {
  Operand o;
  o.kind = Operand::Kind::imm;
  o.value = value;
  return o;
}
// Describes base + index * scale + disp, with the displacement kept in the value field that imm()
// uses for its constant. Passing no_register as the base leaves a fixed address, as in
// mem(no_register, 0x8000, 8).
Operand mem(RegisterId base, int64_t disp, uint8_t size = 1, RegisterId index = no_register,
            uint8_t scale = 1) {
  Operand o;
  o.kind = Operand::Kind::mem;
  o.base = base;
  o.index = index;
  o.scale = scale;
  o.value = disp;
  o.size = size;
  return o;
}

// Derives the flags, the written registers and the immediate from the kind and operands, so that
// the charts state only what differs. A new kind used here must also be placed in the lists below,
// or it counts as setting no flags and writing nothing.
Operation op(Kind kind, Operand dst = {}, Operand src = {}) {
  Operation o;
  o.kind = kind;
  o.dst = dst;
  o.src = src;
  // The mnemonic surfaces in expected texts: a loop left on the flags of a subtraction reads "r0
  // == 0 after sub", and a branch's third exit reads "on op".
  o.mnemonic = kind == Kind::sub ? "sub" : "op";
  o.sets_flags = kind == Kind::add || kind == Kind::sub || kind == Kind::exclusive_or ||
                 kind == Kind::update || kind == Kind::compare || kind == Kind::test;
  // A compare or test reads its destination without writing it. An exclusive-or of a register with
  // itself also counts as reading it here, so the zeroing idiom has to be recognised from its
  // operands.
  o.reads_dst = kind != Kind::move && kind != Kind::address;
  const bool writes = kind == Kind::move || kind == Kind::address || kind == Kind::add ||
                      kind == Kind::sub || kind == Kind::exclusive_or || kind == Kind::update;
  // One bit for each register: a destination of r6 gives 1 << 6 = 0x40. A memory destination sets
  // no bit, so a store writes no register.
  if (writes && dst.is_reg())
    o.written = uint64_t(1) << dst.reg;
  // Only a source immediate is recorded. The displacement of a memory operand stays in the operand
  // itself, so a table address such as 0x8000 is not taken for a constant.
  if (src.is_imm()) {
    o.has_immediate = true;
    o.immediate = src.value;
  }
  return o;
}
// The condition is the one under which the branch is taken, and the taken side is the second entry
// in the block's successor list; the first is the fall-through.
Operation branch(Condition when) {
  Operation o = op(Kind::branch);
  o.condition = when;
  return o;
}
// A call to 0x9000 + n, named fn<n> (0 is helper); n < 0: indirect.
Operation call(int n) {
  Operation o = op(Kind::call);
  // For n = -1 the unsigned sum wraps to 0x8fff, just below the range that address_name() gives
  // function names to.
  o.callee = 0x9000 + static_cast<uint32_t>(n);
  o.indirect = n < 0;
  return o;
}

// Block b is [0x1000 + 0x100 * b, +0x10) and holds ops[b].
class HandFacts : public InstructionFacts {
 public:
  explicit HandFacts(std::vector<std::vector<Operation>> ops) : ops_(std::move(ops)) {}
  // Turns the start address back into a block number: 0x1300 gives (0x1300 - 0x1000) / 0x100 = 3.
  // The end is ignored, so start must be the beginning of a block and ops_ needs an entry for each
  // block asked for, if only an empty one. The operations are appended, leaving what out already
  // holds.
  void operations(uint32_t start, uint32_t, std::vector<Operation> &out) const override {
    const std::vector<Operation> &list = ops_[(start - 0x1000) / 0x100];
    out.insert(out.end(), list.begin(), list.end());
  }
  // The width is ignored, so a test of the low byte of r1 still reads "r1 == 0" in an exit
  // condition.
  std::string register_name(RegisterId reg, unsigned) const override {
    return reg == sp ? "sp" : "r" + std::to_string(reg);
  }
  bool is_stack_register(RegisterId reg) const override { return reg == sp; }
  std::string address_name(uint32_t ea) const override {
    if (ea == 0x8000)
      return "sbox";
    // A callee of 0x9002 becomes "fn2", which matches the numbering in call().
    if (ea >= 0x9000 && ea < 0x9100)
      return ea == 0x9000 ? "helper" : "fn" + std::to_string(ea - 0x9000);
    return "0x" + std::to_string(ea);
  }
  bool read_data(uint32_t ea, void *out, size_t n) const override {
    static const uint8_t sbox[] = {0x63, 0x7c, 0x77, 0x7b};
    // The whole read must lie within the four bytes at 0x8000; one that runs past them fails and
    // leaves out untouched. Reading 4 bytes at 0x8000 succeeds, 4 bytes at 0x8001 do not.
    if (ea < 0x8000 || ea + n > 0x8000 + sizeof sbox)
      return false;
    std::copy(sbox + (ea - 0x8000), sbox + (ea - 0x8000) + n, static_cast<uint8_t *>(out));
    return true;
  }

 private:
  std::vector<std::vector<Operation>> ops_;
};

// One chart and what is expected of it. successors and ops are both indexed by block number and
// must have the same length.
struct Case {
  const char *name;
  std::vector<std::vector<int>> successors;
  std::vector<std::vector<Operation>> ops;
  std::vector<std::string> tags;       // of the outermost loop holding block 1
  std::optional<uint64_t> trip_count;  // of it
  std::string first_exit;              // its first exit's condition, when given
};

// Runs the finder over one chart and returns the traits of the outermost loop around block 1.
// Block 1 therefore has to be inside the loop under test in each chart.
LoopTraits traits_of(const Case &c) {
  const LoopForest forest = LoopForest::of_lists(c.successors);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // These ranges must follow the layout that HandFacts::operations() divides by; changing one
  // formula alone would hand blocks the wrong operations.
  for (size_t b = 0; b < c.successors.size(); ++b)
    ranges.emplace_back(0x1000 + 0x100 * b, 0x1010 + 0x100 * b);
  const HandFacts facts(c.ops);
  const LoopTraitsFinder finder(forest, ranges, facts);
  int loop = forest.loop_of(1);
  // loop_of() gives the loop nearest to the block, so the walk climbs until a loop has no parent,
  // which a negative number marks.
  while (loop >= 0 && forest.parent(loop) >= 0)
    loop = forest.parent(loop);
  // With no loop around block 1 the result is a default LoopTraits, so a case that expects a tag
  // then fails by comparison.
  return loop < 0 ? LoopTraits{} : finder.traits(loop);
}

// Lists are compared as text so that a failure prints them readably. The order counts: {"table",
// "crypto:aes"} becomes "{table,crypto:aes}", and an empty list "{}".
std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : ",") + item;
  return "{" + text + "}";
}

// 0 -> 1 (a self-loop whose last operation branches back) -> 2.
Case self_loop(const char *name, std::vector<Operation> before, std::vector<Operation> body,
               std::vector<std::string> tags, std::optional<uint64_t> trip = std::nullopt,
               std::string first_exit = "") {
  // The branch goes last so that it acts on the flags of the body's final compare, test or
  // arithmetic operation.
  body.push_back(branch(Condition::not_equal));
  // Block 1 falls through to 2 and branches back to itself on not_equal, so the loop is left on
  // equality. That is why a compare of r0 with 16 is expected as "r0 == 0x10".
  return {name, {{1}, {2, 1}, {}}, {std::move(before), std::move(body), {}}, std::move(tags), trip,
          std::move(first_exit)};
}

TEST(LoopTraits, TagsTripCountsAndExits) {
  // The step comes before the compare: from 0, r0 is 16 at the end of the 16th pass, so the trip
  // count is 16 and not 15 or 17.
  const Operation count_to_16[] = {op(Kind::add, reg(r0), imm(1)),
                                   op(Kind::compare, reg(r0), imm(16))};
  // Appends the counter after the given operations, which keeps its compare next to the branch and
  // stops flags set in the body from deciding the exit.
  const auto counted = [&](std::vector<Operation> body) {
    body.insert(body.end(), std::begin(count_to_16), std::end(count_to_16));
    return body;
  };
  // Zeroing by exclusive-or gives r0 a known start, without which no trip count could follow from
  // the step and bound.
  const std::vector<Operation> zero_r0 = {op(Kind::exclusive_or, reg(r0), reg(r0))};
  // A jump table in block 1 on a state kept at [sp+8] to cases 2-6, each
  // setting the next state and going back to block 1 through 7.
  const Operation load_state = op(Kind::move, reg(r0), mem(sp, 8, 4));
  const Operation bound_state = op(Kind::compare, reg(r0), imm(5));
  // The jump goes through a table of 4-byte entries at 0x9000, indexed by r0 with scale 4. r0 is
  // the register that load_state fills from the stack slot.
  const Operation switch_jump = op(Kind::jump, mem(no_register, 0x9000, 4, r0, 4));
  // Writes the same slot, [sp+8], that load_state reads; this link between the cases and the
  // switch is what the next chart lacks.
  const auto set_state = [](int64_t next) { return op(Kind::move, mem(sp, 8, 4), imm(next)); };
  // Blocks 2, 3 and 4 store the states 3, 4 and 2, block 5 stores none, and block 6 can leave the
  // loop. Its branch on equal is taken to 7, so falling through to the exit at 8 means "r1 != 0".
  Case flattened{"a dispatcher: a switch on a state that the cases set, all back to it",
                 {{1}, {2, 3, 4, 5, 6}, {7}, {7}, {7}, {7}, {8, 7}, {1}, {}},
                 {{},
                  {load_state, bound_state, switch_jump},
                  {set_state(3)},
                  {set_state(4)},
                  {set_state(2)},
                  {},
                  {op(Kind::test, reg(r1), reg(r1)), branch(Condition::equal)},
                  {},
                  {}},
                 {"dispatcher"}, std::nullopt, "r1 != 0"};
  // The chart has the same shape as the dispatcher, but r0 comes from a byte at [r6] and no case
  // writes it back. The shape alone must not earn the tag.
  Case switch_on_input{"not a dispatcher: a switch on a byte read, no state set",
                       {{1}, {2, 3, 4, 5, 6}, {7}, {7}, {7}, {7}, {8, 7}, {1}, {}},
                       {{},
                        {op(Kind::move, reg(r0), mem(r6, 0, 1)), op(Kind::compare, reg(r0), imm(5)),
                         switch_jump},
                        {},
                        {},
                        {},
                        {},
                        {op(Kind::test, reg(r1), reg(r1)), branch(Condition::equal)},
                        {},
                        {}},
                       {}, std::nullopt, "r1 != 0"};
  // Two blocks that meet again at 4 resemble a small switch. Block 4 branches back to 1 while r2
  // differs from 3, so the exit reads "r2 == 3".
  Case diamond{"not a dispatcher: an if and an else in a loop",
               {{1}, {2, 3}, {4}, {4}, {5, 1}, {}},
               {{}, {op(Kind::test, reg(r1), reg(r1)), branch(Condition::equal)}, {}, {},
                {op(Kind::compare, reg(r2), imm(3)), branch(Condition::not_equal)}, {}},
               {}, std::nullopt, "r2 == 3"};
  // A self_loop() entry gives its name, the operations before the loop, the body, the tags, the
  // trip count and the first exit. Leaving out the trip count asserts that there is none, while
  // leaving out the exit skips that check. Near misses sit beside their positives: r1 ^= r2 tags
  // when r1 survives into the next pass, but not when r1 is freshly loaded each time and never
  // stored. Counting 8 down by 1 gives 8 trips, and two steps of r0 in one pass give no count.
  const Case cases[] = {
      self_loop("a plain counter: a trip count, no tag", zero_r0, counted({}), {}, 16, "r0 == 0x10"),
      self_loop("xor r, r zeroes: not xor", zero_r0,
                counted({op(Kind::exclusive_or, reg(r1), reg(r1))}), {}, 16),
      self_loop("xor carried to the next iteration", zero_r0,
                counted({op(Kind::exclusive_or, reg(r1), reg(r2))}), {"xor"}, 16),
      self_loop("xor of a fresh load, dropped: not xor", zero_r0,
                counted({op(Kind::move, reg(r1), mem(r3, 0)), op(Kind::exclusive_or, reg(r1), reg(r2))}),
                {}, 16),
      self_loop("xor of a load, stored back: xor", {},
                {op(Kind::move, reg(r1), mem(r6, 0)), op(Kind::exclusive_or, reg(r1), imm(0x5a)),
                 op(Kind::move, mem(r6, 0), reg(r1)), op(Kind::add, reg(r6), imm(1)),
                 op(Kind::compare, reg(r6), reg(r7))},
                {"xor"}, std::nullopt, "r6 == r7"),
      self_loop("a copy through two advancing pointers", {},
                {op(Kind::move, reg(r1), mem(r6, 0, 4)), op(Kind::move, mem(r7, 0, 4), reg(r1)),
                 op(Kind::add, reg(r6), imm(4)), op(Kind::add, reg(r7), imm(4)),
                 op(Kind::compare, reg(r6), reg(r2))},
                {"copy"}),
      self_loop("a store of a changed value is no copy", {},
                {op(Kind::move, reg(r1), mem(r6, 0, 4)), op(Kind::add, reg(r1), imm(1)),
                 op(Kind::move, mem(r7, 0, 4), reg(r1)), op(Kind::add, reg(r6), imm(4)),
                 op(Kind::add, reg(r7), imm(4)), op(Kind::compare, reg(r6), reg(r2))},
                {}),
      self_loop("a scan: a loaded byte compared with zero decides the exit", {},
                {op(Kind::move, reg(r1), mem(r6, 0)), op(Kind::add, reg(r6), imm(1)),
                 op(Kind::test, reg(r1, 1), reg(r1, 1))},
                {"scan"}, std::nullopt, "r1 == 0"),
      self_loop("a counter on the stack is no scan", {op(Kind::move, mem(sp, 8, 4), imm(0))},
                {op(Kind::add, mem(sp, 8, 4), imm(1)), op(Kind::compare, mem(sp, 8, 4), imm(10))},
                {}, 10, "dword [sp+8] == 0xa"),
      self_loop("a table read by index, the AES S-box", zero_r0,
                counted({op(Kind::move, reg(r1), mem(r2, 0x8000))}), {"table", "crypto:aes"}, 16),
      self_loop("TEA's delta, negated as compilers write it", zero_r0,
                counted({op(Kind::sub, reg(r1), imm(0x61c88647))}), {"crypto:tea"}, 16),
      self_loop("a count down to zero, decided by the step itself", {op(Kind::move, reg(r0), imm(8))},
                {op(Kind::sub, reg(r0), imm(1))}, {}, 8, "r0 == 0 after sub"),
      self_loop("two steps of one register: no trip count", zero_r0,
                counted({op(Kind::add, reg(r0), imm(1))}), {}, std::nullopt),
      self_loop("a call in the loop is no tag", zero_r0, counted({call(0)}), {}, 16),
      flattened,
      switch_on_input,
      diamond,
  };
  for (const Case &c : cases) {
    const LoopTraits t = traits_of(c);
    EXPECT_EQ(joined(t.tags), joined(c.tags)) << c.name;
    EXPECT_EQ(t.trip_count, c.trip_count) << c.name;
    if (!c.first_exit.empty()) {
      // An assertion rather than an expectation, because condition_of(0) below needs a first exit
      // to exist. Its failure ends the test, including the cases that follow.
      ASSERT_FALSE(t.exit_condition.empty()) << c.name;
      EXPECT_EQ(t.condition_of(0), c.first_exit) << c.name;
    }
  }
}

TEST(LoopTraits, CallsByNameAndIndirect) {
  // The body calls helper twice, fn2 once and one indirect target. The empty tag list is not
  // compared in this test.
  const Case c = self_loop("calls", {op(Kind::exclusive_or, reg(r0), reg(r0))},
                           {call(0), call(-1), call(0), call(2),
                            op(Kind::add, reg(r0), imm(1)), op(Kind::compare, reg(r0), imm(4))},
                           {});
  const LoopTraits t = traits_of(c);
  // Names are listed once, in the order of their first call; the indirect call has no name and
  // shows only in the flag below.
  EXPECT_EQ(joined(t.calls), "{helper,fn2}");
  EXPECT_TRUE(t.indirect_call);
  // Stops the test before the lines below dereference an empty optional.
  ASSERT_TRUE(t.induction.has_value());
  EXPECT_EQ(t.induction->location, "r0");
  EXPECT_EQ(t.induction->step, 1);
  // The start comes from the zeroing in block 0, the step from the add and the bound from the
  // compare that decides the exit.
  EXPECT_EQ(t.induction->start, 0);
  EXPECT_EQ(t.induction->bound, 4);
}

TEST(LoopTraits, WalksHaveTheirStrideAndWidth) {
  // The load indexes by r6 with scale 2, and r6 grows by 1, so the address moves 1 * 2 = 2 bytes a
  // pass. The store goes through r7, which a subtraction lowers by 4, so its stride is -4.
  const Case c = self_loop("walks", {},
                           {op(Kind::move, reg(r1), mem(r3, 0, 2, r6, 2)),
                            op(Kind::move, mem(r7, -4, 4), reg(r1)), op(Kind::add, reg(r6), imm(1)),
                            op(Kind::sub, reg(r7), imm(4)), op(Kind::compare, reg(r6), reg(r2))},
                           {});
  const LoopTraits t = traits_of(c);
  // Checked first because the lines below index both walks. They are expected in body order, the
  // load before the store.
  ASSERT_EQ(t.walks.size(), 2u);
  // The width of 2 reads as "word", and a displacement of zero is left out of the text.
  EXPECT_EQ(t.walks[0].operand, "word [r3+r6*2]");
  EXPECT_EQ(t.walks[0].stride, 2);
  EXPECT_EQ(t.walks[0].width, 2u);
  EXPECT_TRUE(t.walks[0].load);
  EXPECT_EQ(t.walks[1].stride, -4);
  EXPECT_TRUE(t.walks[1].store);
}

// Every loop's traits by its header, read in the forest's order or the
// reverse, each time with a finder of its own.
std::map<int, LoopTraits> traits_by_header(const std::vector<std::vector<int>> &successors,
                                           const std::vector<std::vector<Operation>> &ops,
                                           bool reversed) {
  const LoopForest forest = LoopForest::of_lists(successors);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (size_t b = 0; b < successors.size(); ++b)
    ranges.emplace_back(0x1000 + 0x100 * b, 0x1010 + 0x100 * b);
  const HandFacts facts(ops);
  // One finder serves the whole nest, so whatever it keeps from one loop is in place when the next
  // is read. A finder for each loop would hide an error in that sharing.
  const LoopTraitsFinder finder(forest, ranges, facts);
  std::map<int, LoopTraits> found;
  for (int k = 0; k < forest.loop_count(); ++k) {
    // With three loops the reversed order reads 2, 1, 0.
    const int l = reversed ? forest.loop_count() - 1 - k : k;
    // Keyed by header because the expectations name loops that way and not by their number in the
    // forest.
    found[forest.header(l)] = finder.traits(l);
  }
  return found;
}

// The conditions of a loop's exits in their order, joined.
std::string exit_conditions(const LoopTraits &t) {
  std::vector<std::string> each;
  for (size_t e = 0; e < t.exit_condition.size(); ++e)
    each.push_back(t.condition_of(e));
  return joined(each);
}

// The loops of a nest share their blocks, exits and constants, and a finder
// keeps what it found of them for the next loop: each loop must read as it
// would alone, whichever is read first.
TEST(LoopTraits, EachLoopOfANestInAnyOrder) {
  // What one loop of a nest must give. A loop is looked up by its header block.
  struct Want {
    int header;
    std::vector<std::string> tags;
    std::string conditions;  // exit_conditions()
    std::string induction;   // its location, or empty for none
    // In the charts below this is the share of the loop's blocks that the scoring entry dominates:
    // 3 of 5 blocks give 0.6.
    double flattening;
  };
  struct NestCase {
    const char *name;
    std::vector<std::vector<int>> successors;
    std::vector<std::vector<Operation>> ops;
    std::vector<Want> loops;
  };
  const Operation step_r0 = op(Kind::add, reg(r0), imm(1));
  // This also steps r1 by a constant, so in the first nest the inner loop has r1 as its induction
  // besides the tag.
  const Operation tea_delta = op(Kind::sub, reg(r1), imm(0x61c88647));
  const Operation compare_r0 = op(Kind::compare, reg(r0), imm(16));
  const Operation test_r1 = op(Kind::test, reg(r1), reg(r1));
  // In the first nest the loop at 1 contains block 2 and shares its constant, but block 3 does
  // not. In the latch pairs, a step in block 2 is skipped when control goes 1, 3, 1, while a step
  // in header 1 runs on every pass. In the last two, both entries lead into the cycle 1, 3, 2, 4,
  // 5: block 2 dominates 2, 4 and 5, giving 3/5 = 0.6, and block 1 dominates only 1 and 3, giving
  // 2/5 = 0.4.
  const NestCase cases[] = {
      {"a constant of the inner loop tags the loop around it, not its sibling",
       // 1 heads the outer loop; 2 and 3 are self-loops inside it.
       {{1}, {2}, {2, 3}, {3, 4}, {1, 5}, {}},
       {{},
        {},
        {tea_delta, compare_r0, branch(Condition::not_equal)},
        {test_r1, branch(Condition::not_equal)},
        {op(Kind::compare, reg(r2), imm(3)), branch(Condition::not_equal)},
        {}},
       {{1, {"crypto:tea"}, "{r2 != 3}", "", 1.0},
        {2, {"crypto:tea"}, "{r0 != 0x10}", "r1", 1.0},
        {3, {}, "{r1 != 0}", "", 1.0}}},
      {"a branch with a third successor: the taken side and the other keep their own words",
       {{1}, {2, 3, 4}, {1}, {}, {}},
       {{}, {}, {}, {}, {}},
       {{1, {}, "{unconditionally,unconditionally}", "", 1.0}}},
      {"the same block, now branching: its taken exit and its third exit differ",
       {{1}, {2, 3, 4}, {1}, {}, {}},
       {{}, {compare_r0, branch(Condition::equal)}, {}, {}, {}},
       {{1, {}, "{r0 == 0x10,on op}", "", 1.0}}},
      {"a step in one of two latches is no induction",
       {{1}, {2, 3}, {1}, {1, 4}, {}},
       {{},
        {test_r1, branch(Condition::equal)},
        {step_r0},
        {compare_r0, branch(Condition::equal)},
        {}},
       {{1, {}, "{r0 == 0x10}", "", 1.0}}},
      {"a step in the header dominates both latches",
       {{1}, {2, 3}, {1}, {1, 4}, {}},
       {{},
        {step_r0, test_r1, branch(Condition::equal)},
        {},
        {compare_r0, branch(Condition::equal)},
        {}},
       {{1, {}, "{r0 == 0x10}", "r0", 1.0}}},
      {"a loop that block 0 never reaches, stepped in its one latch",
       {{}, {1, 2}, {}},
       {{}, {step_r0, compare_r0, branch(Condition::not_equal)}, {}},
       {{1, {}, "{r0 != 0x10}", "r0", 1.0}}},
      {"a loop that block 0 never reaches, stepped in its header, left from its latch",
       {{}, {2}, {1, 3}, {}},
       {{}, {step_r0}, {compare_r0, branch(Condition::not_equal)}, {}},
       {{1, {}, "{r0 != 0x10}", "", 0.5}}},
      {"two entries with a back edge each: the one reached first scores",
       // Back edges 3 -> 2, then 5 -> 1; block 2 dominates 2, 4 and 5.
       {{1, 2}, {3}, {4}, {2}, {5}, {1}},
       {{}, {}, {}, {}, {}, {}},
       {{1, {}, "{}", "", 0.6}}},
      {"two back edges to one entry outweigh one to the other",
       {{1, 2}, {3}, {4}, {2, 1}, {5}, {1}},
       {{}, {}, {}, {}, {}, {}},
       {{1, {}, "{}", "", 0.4}}},
  };
  for (const NestCase &c : cases) {
    // Both orders are held to the same expectations, so a result that depends on which loop was
    // read earlier fails in one of them.
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reversed ? ", read inner first" : ""));
      const std::map<int, LoopTraits> found = traits_by_header(c.successors, c.ops, reversed);
      // Catches an extra or missing loop, which the lookups by header below would not both show.
      ASSERT_EQ(found.size(), c.loops.size());
      for (const Want &want : c.loops) {
        ASSERT_EQ(found.count(want.header), 1u) << want.header;
        const LoopTraits &t = found.at(want.header);
        EXPECT_EQ(joined(t.tags), joined(want.tags)) << want.header;
        EXPECT_EQ(exit_conditions(t), want.conditions) << want.header;
        EXPECT_EQ(t.induction ? t.induction->location : "", want.induction) << want.header;
        // The score is a fraction such as 0.6 that binary floating point cannot hold exactly,
        // hence the tolerance.
        EXPECT_NEAR(t.flattening, want.flattening, 1e-9) << want.header;
      }
    }
  }
}

// RC4's swap: in a loop of 256 iterations, two bytes each loaded and stored
// where the other was, in one block.
TEST(LoopTraits, ByteSwapsInA256RoundLoop) {
  // r1 holds the byte from [r6] and r2 the byte from [r7]; the cases below differ in which of them
  // is stored where.
  const Operation load_i = op(Kind::move, reg(r1, 1), mem(r6, 0));
  const Operation load_j = op(Kind::move, reg(r2, 1), mem(r7, 0));
  const auto store = [](RegisterId base, RegisterId value) {
    return op(Kind::move, mem(base, 0), reg(value, 1));
  };
  // Starting from the zeroed r0, this gives the 256 passes that the tag needs besides the swap.
  const std::vector<Operation> count = {op(Kind::add, reg(r0), imm(1)),
                                        op(Kind::compare, reg(r0), imm(256))};
  struct SwapCase {
    const char *name;
    std::vector<Operation> body;
    bool rc4;
  };
  // A swap needs [r6] to receive the byte from [r7] and the reverse, directly or through a
  // register copy as with r3. The near misses each break one part: the bytes return to their own
  // places, only one moves, both come from [r6], or r1 is set to 0 before it is stored.
  const SwapCase cases[] = {
      {"swapped", {load_i, load_j, store(r6, r2), store(r7, r1)}, true},
      {"swapped through a copy", {load_i, load_j, op(Kind::move, reg(r3, 1), reg(r1, 1)),
                                  store(r6, r2), store(r7, r3)}, true},
      {"each stored back where it was read", {load_i, load_j, store(r6, r1), store(r7, r2)}, false},
      {"one moved, the other not", {load_i, load_j, store(r7, r1)}, false},
      {"the same byte read twice", {load_i, op(Kind::move, reg(r2, 1), mem(r6, 0)), store(r6, r2),
                                    store(r6, r1)}, false},
      {"a value overwritten before its store",
       {load_i, load_j, op(Kind::move, reg(r1, 1), imm(0)), store(r6, r2), store(r7, r1)}, false},
  };
  for (const SwapCase &c : cases) {
    std::vector<Operation> body = c.body;
    body.insert(body.end(), count.begin(), count.end());
    const LoopTraits t =
        traits_of(self_loop(c.name, {op(Kind::exclusive_or, reg(r0), reg(r0))}, body, {}));
    // Checked for the near misses too, so that a missing tag there comes from the swap and not
    // from an unrecognised count.
    EXPECT_EQ(t.trip_count, 256u) << c.name;
    // Counts this tag alone, so a duplicate fails and other tags on the loop do not matter.
    EXPECT_EQ(std::count(t.tags.begin(), t.tags.end(), "crypto:rc4"), c.rc4 ? 1 : 0) << c.name;
  }
}

// A table's address from a register: set before the loop, or earlier in the
// block, and not overwritten before the read.
TEST(LoopTraits, TableBaseFromARegister) {
  // Puts the address 0x8000 itself into r3; nothing is read from memory by this operation.
  const Operation set_base = op(Kind::address, reg(r3, 8), mem(no_register, 0x8000, 8));
  Operation absolute = set_base;
  // mem() does not set this flag, so it is added by hand to mark the operand as a fixed address.
  absolute.src.absolute = true;
  // Reads one byte at r3 + r7. The operand carries no table address of its own, so the table can
  // be found only through the value of r3.
  const Operation read = op(Kind::move, reg(r1), mem(r3, 0, 1, r7));
  const Operation count = op(Kind::add, reg(r2), imm(1));
  const Operation bound = op(Kind::compare, reg(r2), imm(4));
  struct TableCase {
    const char *name;
    std::vector<Operation> before, body;
    bool table;
  };
  // The last two cases write r3 after the read. With no setting before the loop, the first pass
  // reads through an unknown r3; with one, the write inside the loop still rules the table out,
  // even though it stores the same address again.
  const TableCase cases[] = {
      {"set before the loop", {absolute}, {read, count, bound}, true},
      {"set earlier in the block", {}, {absolute, read, count, bound}, true},
      {"set, then loaded over", {}, {absolute, op(Kind::move, reg(r3, 8), mem(r6, 0, 8)), read,
                                     count, bound}, false},
      {"set after the read", {}, {read, absolute, count, bound}, false},
      {"set before the loop, written in it", {absolute}, {read, absolute, count, bound}, false},
  };
  for (const TableCase &c : cases) {
    const LoopTraits t = traits_of(self_loop(c.name, c.before, c.body, {}));
    const bool table = std::any_of(t.walks.begin(), t.walks.end(),
                                   [](const MemoryWalk &w) { return w.table; });
    EXPECT_EQ(table, c.table) << c.name;
    if (table) {
      // Expects the table read to be the first walk. The check on table above guarantees that the
      // list is not empty.
      EXPECT_EQ(t.walks.front().table_name, "sbox") << c.name;
    }
  }
}

}  // namespace
}  // namespace sim::analysis
