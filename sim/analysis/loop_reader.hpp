#pragma once
// Private to sim/analysis: the reading of one loop that loop_traits.cpp,
// loop_reader.cpp (inductions, trip counts, exits, calls, walks) and
// loop_tags.cpp (the tags) share.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// A set of blocks (by LoopForest::looped_number) with a number for each,
// emptied in constant time: a block is in it while its stamp is the set's.
class BlockMarks {
 public:
  explicit BlockMarks(size_t count) : stamps_(count, 0), values_(count, 0) {}
  void clear() {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
  }
  // The block's number, 0 when it was not in the set; it is in it after.
  uint32_t &mark(int block) {
    const size_t b = static_cast<size_t>(block);
    if (stamps_[b] != stamp_) {
      stamps_[b] = stamp_;
      values_[b] = 0;
    }
    return values_[b];
  }
  const uint32_t *find(int block) const {
    const size_t b = static_cast<size_t>(block);
    return stamps_[b] == stamp_ ? &values_[b] : nullptr;
  }

 private:
  uint32_t stamp_ = 1;
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> values_;
};

// Which of its block's successors an exit edge goes to: the branch's taken
// one, its fall-through, or any other (a jump table's).
enum class ExitSide : uint8_t { taken, fall_through, other };
constexpr size_t exit_sides = 3;

// What the readings of one finder's loops share. The loops of a nest hold
// the same blocks and leave by the same edges, so each exit's condition and
// each block's constants are found once; the marks serve one reading at a time.
// Tables by block are over the blocks in loops (LoopForest::looped_number): a
// large function with a small loop pays for the loop.
struct SharedReading {
  static constexpr uint32_t unknown = ~uint32_t(0);

  explicit SharedReading(size_t looped_count)
      : condition_of_exit(looped_count * exit_sides, unknown),
        crypto_in_block(looped_count, unknown),
        marks(looped_count) {}

  // By looped number * exit_sides + side: the number of the words in
  // condition_texts.
  std::vector<uint32_t> condition_of_exit;
  std::unordered_map<std::string, uint32_t> condition_number;
  std::vector<std::string> condition_texts;
  // Per block, the algorithms whose constants its operations hold (bit i: the
  // i-th distinct algorithm of crypto_constants), or unknown until looked at.
  std::vector<uint32_t> crypto_in_block;
  // The names of the callees and tables the loops name, each asked of the
  // instruction set once.
  std::unordered_map<uint32_t, std::string> address_names;
  BlockMarks marks;
};

// Everything about one loop, read once.
class LoopReader {
 public:
  // exits and entries as LoopForest::exit_edges and entries give them.
  LoopReader(const LoopTraitsFinder &finder, int loop, std::vector<Edge> exits,
             std::vector<int> entries);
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
  // A loop block's place in the shared tables.
  size_t looped(int block) const {
    const int at = forest_.looped_number(block);
    assert(at >= 0 && "a block in no loop");
    return static_cast<size_t>(at);
  }
  // The back edges: how many reach each entry, the entries in the order the
  // first one to each comes, and (note_latch) what their sources are.
  void find_back_edges();
  void note_latch(int block);
  // True when block dominates every back edge's source; constant time.
  bool dominates_latches(int block) const;
  ExitSide side_of(const Edge &e) const;
  // The number of these words among the finder's conditions.
  uint32_t condition_number(std::string words) const;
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
  const std::string &address_name(uint32_t ea) const;
  ExitTest exit_test(const Edge &e) const;
  std::string exit_words(const Edge &e, const ExitTest &test) const;

  // What at holds on entry to the loop, from the entry's one outside
  // predecessor and the chain of single predecessors above it: every path
  // into the loop runs through them in order. A register's is found once.
  std::optional<EntryValue> entry_value(Location at) const;
  std::optional<EntryValue> find_entry_value(Location at) const;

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

  // Per register, the index of the last operation before a site in its block
  // that writes it, or -1.
  using LastWrites = std::array<int, 64>;

  // The constant address that reg holds at site: set by an address or move of
  // a constant earlier in its block, or on entry to a loop that never writes it.
  std::optional<uint32_t> constant_in(RegisterId reg, Site site, const LastWrites &last) const;

  // The table that the load m at site reads by index, if it reads one.
  std::optional<uint32_t> table_of(const Operand &m, Site site, const LastWrites &last) const;
  void find_walks(LoopTraits &traits) const;
  // The walks of one operation's memory operands; seen holds each walk's.
  void walk_operands(const Operation &o, Site site, const LastWrites &last,
                     std::vector<const Operand *> &seen, LoopTraits &traits) const;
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
  // The algorithms whose constants the block's operations hold, found once
  // per finder.
  uint32_t crypto_in(int block) const;
  std::vector<std::string> crypto_names(const LoopTraits &traits) const;
  void find_tags(const std::vector<ExitTest> &tests, LoopTraits &traits) const;

  const LoopTraitsFinder &finder_;
  SharedReading &shared_;
  const InstructionFacts &facts_;
  const LoopForest &forest_;
  int loop_;
  std::vector<Edge> exits_;
  std::vector<int> blocks_;   // ascending
  std::vector<int> entries_;  // ascending
  // The back edges (those to an entry), in the order of blocks_ and then of
  // each block's successors: how many, how many to each entry, and the
  // entries in the order their first one comes.
  size_t back_count_ = 0;
  std::vector<size_t> backs_to_entry_;
  std::vector<uint32_t> entries_reached_;
  // The back edges' sources: the one block when all are one, else -1;
  // whether one is unreached from block 0, else the bounds of their
  // intervals in the dominator tree's walk.
  int only_latch_ = -1;
  bool latch_unreached_ = false, latch_reached_ = false;
  int latch_enter_min_ = 0, latch_leave_max_ = 0;
  std::array<int, 64> register_writes_{};

  // (base, disp) of each slot written, sorted after counting.
  std::vector<std::pair<RegisterId, int64_t>> slot_writes_;
  uint64_t overwritten_ = 0;
  std::vector<Step> steps_;
  std::array<int, 64> register_step_;  // the first of steps_ at each register, -1 none
  mutable uint64_t entry_known_ = 0;     // bit r: entry_values_[r] is found
  mutable std::array<std::optional<EntryValue>, 64> entry_values_;
};

}  // namespace sim::analysis::reading
