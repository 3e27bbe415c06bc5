// What a loop of the forest does, read from its instructions and the chart
// alone (nothing is run): the condition of each exit, a fixed trip count, the
// calls, the memory it walks and the tags that say what kind of loop it is.
//
// The rules, as `loops --help` and the README state them:
//  - induction: a register or stack slot that exactly one instruction of the
//    loop writes, an add or subtract of a constant, in a block of the loop
//    itself (not of a loop inside it) that every back edge's source is
//    dominated by: stepped once per iteration;
//  - trip count: an induction set to a constant before the loop (in the
//    entry's one outside predecessor or the blocks that dominate it) and
//    compared with a constant at an exit; the count is the number of steps
//    that run before that exit is taken;
//  - walk: a memory operand whose base or index is an induction (stride:
//    the step times the scale); a table read: a read at a constant address
//    in data, indexed by a register;
//  - xor: an xor of two different operands whose result is stored to memory,
//    or kept in a register that every write in the loop updates (carried to
//    the next iteration);
//  - copy: a value moved from a walked load to a walked store unchanged;
//  - scan: an exit decided by a compare of loaded data with a constant;
//  - table: a table read;
//  - dispatcher: the entry that more than half the back edges reach
//    dominates at least dispatcher_threshold of the loop's blocks (the
//    flattening score: the share of the loop's blocks it dominates) and
//    switches on a state: its last compare with a constant reads a value
//    (a register, or the memory that register was loaded from) that the
//    loop sets to a constant in two blocks or more, and it or a block right
//    after it jumps through a table to dispatcher_fan_out blocks of the
//    loop or more, or that value is compared with as many constants;
//  - crypto:NAME: a constant of crypto_constants in the loop (as an
//    immediate or a displacement, or its negation), a table read whose
//    table starts with one of crypto_tables, or rc4: 256 iterations that
//    swap two bytes of memory.
// An irreducible loop's dominators are those from the function's entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop_forest.hpp"
#include "operations.hpp"

namespace sim::analysis {

constexpr double dispatcher_threshold = 0.9;
// A large loop calls and walks much: the lists keep the first few.
constexpr size_t max_listed_traits = 16;
constexpr int dispatcher_fan_out = 4;

struct CryptoConstant {
  const char *algorithm;
  uint64_t value;  // 32 bits, or 64
};
struct CryptoTable {
  const char *algorithm;
  unsigned width;        // bytes per entry
  uint32_t first[4];     // its first four entries
};
// The documented table of known constants.
const std::vector<CryptoConstant> &crypto_constants();
const std::vector<CryptoTable> &crypto_tables();

struct Induction {
  std::string location;  // `ecx`, `dword [rbp-0x14]`
  int64_t step = 0;      // per iteration
  std::optional<int64_t> start;
  std::optional<int64_t> bound;  // the constant an exit compares it with
};

struct MemoryWalk {
  std::string operand;  // `byte [rdi]`
  int64_t stride = 0;   // bytes per iteration; 0 for a table read
  unsigned width = 0;   // bytes per access
  bool load = false, store = false;
  // A table read: the table's address and name.
  bool table = false;
  uint32_t table_address = 0;
  std::string table_name;
};

struct LoopTraits {
  // The conditions that take the exits, in words (`ecx == 0x100`, `byte
  // [rax] == 0`), or why there is none (`unconditionally`, `through a jump
  // table`), each once; and for each exit edge, in the order of
  // LoopForest::exit_edges, the index of its own. A large loop leaves by
  // thousands of edges and a few dozen conditions.
  std::vector<std::string> conditions;
  std::vector<uint32_t> exit_condition;
  const std::string &condition_of(size_t exit) const { return conditions[exit_condition[exit]]; }
  std::optional<uint64_t> trip_count;
  std::optional<Induction> induction;
  // Named callees, each once, in address order; the first max_listed_traits.
  std::vector<std::string> calls;
  bool more_calls = false;  // more than those
  bool indirect_call = false;
  std::vector<MemoryWalk> walks;  // the first max_listed_traits, each operand once
  bool more_walks = false;
  std::vector<std::string> tags;  // in the order of the rules above
  double flattening = 0;          // the dispatcher's score, 0-1
};

// The exits in a phrase or two, each condition once, the first
// max_phrased_conditions of them: "exits when rcx == 0x100 or byte [rdi] == 0",
// "exits through a jump table"; none without exits.
constexpr size_t max_phrased_conditions = 6;
std::vector<std::string> exit_phrases(const LoopTraits &traits);

namespace reading {
class LoopReader;
struct SharedReading;
}  // namespace reading

class LoopTraitsFinder {
 public:
  // ranges[b] is block b's [start, end); facts decodes them. Both must
  // outlive the finder. A finder reads one loop at a time.
  LoopTraitsFinder(const LoopForest &forest,
                   const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                   const InstructionFacts &facts);
  ~LoopTraitsFinder();
  LoopTraitsFinder(const LoopTraitsFinder &) = delete;
  LoopTraitsFinder &operator=(const LoopTraitsFinder &) = delete;

  // In time about linear in the instructions and edges of the loop's blocks.
  LoopTraits traits(int loop) const;
  // The same, with the loop's exit edges as LoopForest::exit_edges gives them
  // (and its entries as LoopForest::entries does).
  LoopTraits traits(int loop, std::vector<Edge> exits) const;
  LoopTraits traits(int loop, std::vector<Edge> exits, std::vector<int> entries) const;

  const LoopForest &forest() const { return forest_; }
  const InstructionFacts &facts() const { return facts_; }

  // The block's operations, decoded on first use.
  const std::vector<Operation> &operations(int block) const;
  // The immediate dominator of block from block 0, or -1 (block 0, or a block
  // that block 0 does not reach).
  int immediate_dominator(int block) const { return idom_[static_cast<size_t>(block)]; }
  bool dominates(int a, int b) const;

 private:
  friend class reading::LoopReader;
  void find_dominators();

  const LoopForest &forest_;
  const std::vector<std::pair<uint32_t, uint32_t>> &ranges_;
  const InstructionFacts &facts_;
  mutable std::vector<std::vector<Operation>> operations_;
  mutable std::vector<char> decoded_;
  // What the readings of the loops of a nest share: each exit's condition
  // and each block's constants, found once; scratch marks over the blocks.
  std::unique_ptr<reading::SharedReading> shared_;
  std::vector<int> idom_;
  // Each block's interval in a preorder walk of the dominator tree.
  std::vector<int> enter_, leave_;
};

}  // namespace sim::analysis
