#pragma once
// Private to sim/analysis: the reading of one loop that loop_traits.cpp,
// loop_reader.cpp (inductions, trip counts, exits, calls, walks) and
// loop_tags.cpp (the tags) share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loop_traits.hpp"

namespace sim::analysis::reading {

using Kind = Operation::Kind;

// An operation's place in the chart.
struct Site {
  int block = -1;
  size_t index = 0;
};

// A register, or a stack slot ([stack register + disp], no index).
struct Location {
  bool slot = false;
  RegisterId reg = no_register;  // the register, or the slot's base
  int64_t disp = 0;
  uint8_t size = 0;

  bool operator==(const Location &o) const {
    return slot == o.slot && reg == o.reg && (!slot || disp == o.disp);
  }
};

inline bool in_mask(uint64_t mask, RegisterId reg) { return reg >= 0 && (mask >> reg & 1) != 0; }

inline bool writes_dst(Kind kind) {
  return kind == Kind::move || kind == Kind::address || kind == Kind::add || kind == Kind::sub ||
         kind == Kind::exclusive_or || kind == Kind::update || kind == Kind::exchange;
}

inline bool writes(const Operation &op, const Location &at) {
  if (!at.slot)
    return in_mask(op.written, at.reg);
  const auto hits = [&](const Operand &o) {
    return o.is_mem() && o.base == at.reg && o.index == no_register && o.value == at.disp;
  };
  return (writes_dst(op.kind) && hits(op.dst)) || (op.kind == Kind::exchange && hits(op.src));
}

// The location an operand names when it can be an induction.
inline std::optional<Location> location_of(const Operand &o, const InstructionFacts &facts) {
  if (o.is_reg())
    return Location{false, o.reg, 0, o.size};
  if (o.is_mem() && !o.absolute && o.index == no_register && facts.is_stack_register(o.base))
    return Location{true, o.base, o.value, o.size};
  return std::nullopt;
}

inline bool names(const Operand &o, const Location &at) {
  if (!at.slot)
    return o.is_reg() && o.reg == at.reg;
  return o.is_mem() && o.base == at.reg && o.index == no_register && o.value == at.disp;
}

inline Condition negated(Condition c) {
  switch (c) {
    case Condition::equal: return Condition::not_equal;
    case Condition::not_equal: return Condition::equal;
    case Condition::below: return Condition::above_equal;
    case Condition::above_equal: return Condition::below;
    case Condition::below_equal: return Condition::above;
    case Condition::above: return Condition::below_equal;
    case Condition::less: return Condition::greater_equal;
    case Condition::greater_equal: return Condition::less;
    case Condition::less_equal: return Condition::greater;
    case Condition::greater: return Condition::less_equal;
    case Condition::negative: return Condition::not_negative;
    case Condition::not_negative: return Condition::negative;
    default: return c;
  }
}

// A value that a location holds on entry to the loop: `offset` plus, unless
// base is no_register, what base held there.
struct EntryValue {
  RegisterId base = no_register;
  int64_t offset = 0;
};

// What one exit edge tests: the compare or test before its branch, and the
// condition that takes the edge.
struct ExitTest {
  Site branch;
  Site setter;  // -1 block: none in the branch's block
  Condition when = Condition::none;
};

// Everything about one loop, read once.
class LoopReader {
 public:
  LoopReader(const LoopTraitsFinder &finder, int loop, std::vector<Edge> exits);
  LoopTraits read();
 private:
  struct Step {
    Location at;
    int64_t step;
    Site site;
  };
  const std::vector<Operation> &ops(int block) const { return finder_.operations(block); }
  const Operation &op(Site s) const { return ops(s.block)[s.index]; }
  bool own(int block) const { return forest_.loop_of(block) == loop_; }
  bool dominates_latches(int block) const;
  template <class Visit>
  void each_op(Visit visit) const {
    for (const int b : blocks_) {
      const std::vector<Operation> &list = ops(b);
      for (size_t i = 0; i < list.size(); ++i)
        visit(list[i], Site{b, i});
    }
  }

  // How often the loop writes each register and stack slot, and which
  // registers something other than an update of themselves writes.
  void count_writes();
  int writes_of(const Location &at) const;
  void find_steps();
  const Step *step_at(RegisterId reg) const;
  ExitTest exit_test(const Edge &e) const;
  std::string exit_words(const Edge &e, const ExitTest &test) const;

  // What at holds on entry to the loop, from the entry's one outside
  // predecessor and the chain of single predecessors above it: every path
  // into the loop runs through them in order.
  std::optional<EntryValue> entry_value(Location at) const;

  // 1 when the step runs before the test in each iteration, 0 when after,
  // nothing when neither is sure.
  std::optional<uint64_t> step_first(const Step &step, Site test) const;

  // The trip count when step's location is what test compares.
  std::optional<uint64_t> count_at(const Step &step, const ExitTest &test,
                                   std::optional<int64_t> *bound) const;
  static Condition swapped(Condition c);
  void find_induction(const std::vector<ExitTest> &tests, LoopTraits &traits) const;
  void find_calls(LoopTraits &traits) const;
  int64_t stride_of(const Operand &m) const;

  // The constant address that reg holds at site: set by an address or move of
  // a constant earlier in its block, or on entry to a loop that never writes it.
  std::optional<uint32_t> constant_in(RegisterId reg, Site site) const;

  // The table that the load m at site reads by index, if it reads one.
  std::optional<uint32_t> table_of(const Operand &m, Site site) const;
  void find_walks(LoopTraits &traits) const;
  bool stored_or_carried(Site site) const;
  bool copies() const;

  // A loop's own variable on the stack, not data it reads.
  bool is_stack_slot(const Operand &m) const;
  bool scans(const std::vector<ExitTest> &tests) const;

  // Two bytes of memory swapped in one block: each loaded (into a register
  // or a copy of it) and stored where the other was.
  bool swaps_bytes() const;

  // The flattening score; *dispatches when the dispatcher's rule holds.
  double flattening(bool *dispatches) const;

  // From the dispatcher, a switch on one value (a jump table, or compares of
  // it with dispatcher_fan_out constants or more), a value that the loop
  // sets to a constant in two blocks or more: the state of a flattened
  // machine, not a character or an opcode read from memory.
  bool switches_on_state(int dispatcher) const;

  // The same register (at any width) or the same memory.
  static bool same_place(const Operand &a, const Operand &b);
  std::vector<std::string> crypto_names(const LoopTraits &traits) const;
  void find_tags(const std::vector<ExitTest> &tests, LoopTraits &traits) const;

  const LoopTraitsFinder &finder_;
  const InstructionFacts &facts_;
  const LoopForest &forest_;
  int loop_;
  std::vector<Edge> back_;
  std::vector<Edge> exits_;
  std::vector<int> blocks_;  // ascending
  std::vector<int> latches_;
  std::array<int, 64> register_writes_{};

  // (base, disp) of each slot written, sorted after counting.
  std::vector<std::pair<RegisterId, int64_t>> slot_writes_;
  uint64_t overwritten_ = 0;
  std::vector<Step> steps_;
};

}  // namespace sim::analysis::reading
