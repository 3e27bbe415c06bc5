// The rules of what a loop does, each on a small chart whose operations are
// written by hand: the cases that must carry a tag beside the near misses
// that must not.
#include "loop_traits.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sim::analysis {
namespace {

using Kind = Operation::Kind;

constexpr RegisterId r0 = 0, r1 = 1, r2 = 2, r3 = 3, sp = 4, r6 = 6, r7 = 7;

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

Operation op(Kind kind, Operand dst = {}, Operand src = {}) {
  Operation o;
  o.kind = kind;
  o.dst = dst;
  o.src = src;
  o.mnemonic = kind == Kind::sub ? "sub" : "op";
  o.sets_flags = kind == Kind::add || kind == Kind::sub || kind == Kind::exclusive_or ||
                 kind == Kind::update || kind == Kind::compare || kind == Kind::test;
  o.reads_dst = kind != Kind::move && kind != Kind::address;
  const bool writes = kind == Kind::move || kind == Kind::address || kind == Kind::add ||
                      kind == Kind::sub || kind == Kind::exclusive_or || kind == Kind::update;
  if (writes && dst.is_reg())
    o.written = uint64_t(1) << dst.reg;
  if (src.is_imm()) {
    o.has_immediate = true;
    o.immediate = src.value;
  }
  return o;
}
Operation branch(Condition when) {
  Operation o = op(Kind::branch);
  o.condition = when;
  return o;
}
// A call to 0x9000 + n, named fn<n> (0 is helper); n < 0: indirect.
Operation call(int n) {
  Operation o = op(Kind::call);
  o.callee = 0x9000 + static_cast<uint32_t>(n);
  o.indirect = n < 0;
  return o;
}

// Block b is [0x1000 + 0x100 * b, +0x10) and holds ops[b].
class HandFacts : public InstructionFacts {
 public:
  explicit HandFacts(std::vector<std::vector<Operation>> ops) : ops_(std::move(ops)) {}
  void operations(uint32_t start, uint32_t, std::vector<Operation> &out) const override {
    const std::vector<Operation> &list = ops_[(start - 0x1000) / 0x100];
    out.insert(out.end(), list.begin(), list.end());
  }
  std::string register_name(RegisterId reg, unsigned) const override {
    return reg == sp ? "sp" : "r" + std::to_string(reg);
  }
  bool is_stack_register(RegisterId reg) const override { return reg == sp; }
  std::string address_name(uint32_t ea) const override {
    if (ea == 0x8000)
      return "sbox";
    if (ea >= 0x9000 && ea < 0x9100)
      return ea == 0x9000 ? "helper" : "fn" + std::to_string(ea - 0x9000);
    return "0x" + std::to_string(ea);
  }
  bool read_data(uint32_t ea, void *out, size_t n) const override {
    static const uint8_t sbox[] = {0x63, 0x7c, 0x77, 0x7b};
    if (ea < 0x8000 || ea + n > 0x8000 + sizeof sbox)
      return false;
    std::copy(sbox + (ea - 0x8000), sbox + (ea - 0x8000) + n, static_cast<uint8_t *>(out));
    return true;
  }

 private:
  std::vector<std::vector<Operation>> ops_;
};

struct Case {
  const char *name;
  std::vector<std::vector<int>> successors;
  std::vector<std::vector<Operation>> ops;
  std::vector<std::string> tags;       // of the outermost loop holding block 1
  std::optional<uint64_t> trip_count;  // of it
  std::string first_exit;              // its first exit's condition, when given
};

LoopTraits traits_of(const Case &c) {
  const LoopForest forest = LoopForest::of_lists(c.successors);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (size_t b = 0; b < c.successors.size(); ++b)
    ranges.emplace_back(0x1000 + 0x100 * b, 0x1010 + 0x100 * b);
  const HandFacts facts(c.ops);
  const LoopTraitsFinder finder(forest, ranges, facts);
  int loop = forest.loop_of(1);
  while (loop >= 0 && forest.parent(loop) >= 0)
    loop = forest.parent(loop);
  return loop < 0 ? LoopTraits{} : finder.traits(loop);
}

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
  body.push_back(branch(Condition::not_equal));
  return {name, {{1}, {2, 1}, {}}, {std::move(before), std::move(body), {}}, std::move(tags), trip,
          std::move(first_exit)};
}

TEST(LoopTraits, TagsTripCountsAndExits) {
  const Operation count_to_16[] = {op(Kind::add, reg(r0), imm(1)),
                                   op(Kind::compare, reg(r0), imm(16))};
  const auto counted = [&](std::vector<Operation> body) {
    body.insert(body.end(), std::begin(count_to_16), std::end(count_to_16));
    return body;
  };
  const std::vector<Operation> zero_r0 = {op(Kind::exclusive_or, reg(r0), reg(r0))};
  // A jump table in block 1 on a state kept at [sp+8] to cases 2-6, each
  // setting the next state and going back to block 1 through 7.
  const Operation load_state = op(Kind::move, reg(r0), mem(sp, 8, 4));
  const Operation bound_state = op(Kind::compare, reg(r0), imm(5));
  const Operation switch_jump = op(Kind::jump, mem(no_register, 0x9000, 4, r0, 4));
  const auto set_state = [](int64_t next) { return op(Kind::move, mem(sp, 8, 4), imm(next)); };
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
  Case diamond{"not a dispatcher: an if and an else in a loop",
               {{1}, {2, 3}, {4}, {4}, {5, 1}, {}},
               {{}, {op(Kind::test, reg(r1), reg(r1)), branch(Condition::equal)}, {}, {},
                {op(Kind::compare, reg(r2), imm(3)), branch(Condition::not_equal)}, {}},
               {}, std::nullopt, "r2 == 3"};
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
      ASSERT_FALSE(t.exit_condition.empty()) << c.name;
      EXPECT_EQ(t.condition_of(0), c.first_exit) << c.name;
    }
  }
}

TEST(LoopTraits, CallsByNameAndIndirect) {
  const Case c = self_loop("calls", {op(Kind::exclusive_or, reg(r0), reg(r0))},
                           {call(0), call(-1), call(0), call(2),
                            op(Kind::add, reg(r0), imm(1)), op(Kind::compare, reg(r0), imm(4))},
                           {});
  const LoopTraits t = traits_of(c);
  EXPECT_EQ(joined(t.calls), "{helper,fn2}");
  EXPECT_TRUE(t.indirect_call);
  ASSERT_TRUE(t.induction.has_value());
  EXPECT_EQ(t.induction->location, "r0");
  EXPECT_EQ(t.induction->step, 1);
  EXPECT_EQ(t.induction->start, 0);
  EXPECT_EQ(t.induction->bound, 4);
}

TEST(LoopTraits, WalksHaveTheirStrideAndWidth) {
  const Case c = self_loop("walks", {},
                           {op(Kind::move, reg(r1), mem(r3, 0, 2, r6, 2)),
                            op(Kind::move, mem(r7, -4, 4), reg(r1)), op(Kind::add, reg(r6), imm(1)),
                            op(Kind::sub, reg(r7), imm(4)), op(Kind::compare, reg(r6), reg(r2))},
                           {});
  const LoopTraits t = traits_of(c);
  ASSERT_EQ(t.walks.size(), 2u);
  EXPECT_EQ(t.walks[0].operand, "word [r3+r6*2]");
  EXPECT_EQ(t.walks[0].stride, 2);
  EXPECT_EQ(t.walks[0].width, 2u);
  EXPECT_TRUE(t.walks[0].load);
  EXPECT_EQ(t.walks[1].stride, -4);
  EXPECT_TRUE(t.walks[1].store);
}

}  // namespace
}  // namespace sim::analysis
