// The loops of one function's chart as the views show them: the loop-nesting
// forest of the chart, with the addresses of headers, entries and exits and
// the instructions of each loop. Built from a chart once; it keeps what it
// needs, so the chart (a database view) may go away after construction.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database.hpp"
#include "loop_forest.hpp"
#include "loop_traits.hpp"
#include "operations.hpp"

namespace sim::view {

// What painting a block shows: its start, then every code head after it below
// its end, as a host's nextthat walk finds them. Appended to heads.
void append_heads(const Database &db, const BlockSpec &block, std::vector<ea_t> &heads);

// An edge that leaves a loop.
struct LoopExit {
  int from = -1;  // blocks
  int to = -1;
  ea_t at = 0;     // the last instruction of `from`: the one that leaves
  ea_t to_ea = 0;  // the start of `to`
};

struct LoopFacts {
  int loop = -1;    // its number in the forest
  int parent = -1;  // the forest number of the loop around it, or -1
  int depth = 1;    // 1 for an outermost loop
  int header = -1;
  ea_t header_ea = 0;
  bool reducible = true;
  std::vector<int> entries;  // ascending; the header alone when reducible
  std::vector<ea_t> entry_eas;
  std::vector<LoopExit> exits;   // ascending by (from, to)
  size_t block_count = 0;        // its blocks that are not empty, inner loops' included
  size_t instruction_count = 0;  // the heads of those blocks
  // What it does (loop_traits.hpp); empty when the nest has no instruction
  // facts. Its exit_condition runs beside exits.
  analysis::LoopTraits traits;
};

// A block's heads, ascending, where LoopNest keeps them.
struct HeadRange {
  const ea_t *first = nullptr, *last = nullptr;
  const ea_t *begin() const { return first; }
  const ea_t *end() const { return last; }
  size_t size() const { return static_cast<size_t>(last - first); }
  bool empty() const { return first == last; }
  ea_t back() const { return last[-1]; }
};

// What a loop does in a few words, for a header's note or a status line:
// ": 256 iterations; exits when rcx == 0x100; tags crypto:rc4", empty when
// nothing is known.
std::string traits_note(const LoopFacts &loop);

class LoopNest {
 public:
  // chart is fn's chart as the module gets it; db finds its instructions.
  // With instructions (which must outlive the nest), facts() says what each
  // loop does.
  LoopNest(const Database &db, const std::vector<BlockSpec> &chart,
           const analysis::InstructionFacts *instructions = nullptr);
  // The same with the heads that decoding fn found (ascending) in place of
  // the database's marks: a block's heads are its start and those above it
  // below its end. Touches no database, so it may run on any thread.
  LoopNest(const std::vector<BlockSpec> &chart, const std::vector<ea_t> &code_heads,
           const analysis::InstructionFacts *instructions = nullptr);
  LoopNest(const LoopNest &) = delete;
  LoopNest &operator=(const LoopNest &) = delete;

  const analysis::LoopForest &forest() const { return forest_; }
  // The heads of a block that lies in a loop, ascending; empty for others.
  HeadRange heads(int block) const {
    const size_t b = static_cast<size_t>(block);
    return {heads_.data() + head_starts_[b], heads_.data() + head_starts_[b + 1]};
  }
  ea_t block_start(int block) const { return starts_[static_cast<size_t>(block)]; }

  // Entries and exits are derived on each call, in time linear in the edges
  // that touch the loop's blocks.
  LoopFacts facts(int loop) const;
  // The loop and every loop inside it: the loop first, then depth first,
  // the loops directly inside one by their headers' addresses. Their entries
  // and exits are found in one pass over the outer loop's edges.
  std::vector<LoopFacts> nest(int loop) const;
  // The loop at root of the forest that holds loop.
  int outermost(int loop) const;

  // Notes for a listing, by the address of the line they trail, for the
  // innermost loop that holds block and each loop around it: "loop header
  // (depth D)", "loop entry (depth D)" at its other entries, "exit to 0x...
  // (depth D)" at each instruction that leaves it; several at one line joined
  // by "; ". None when block is -1 or in no loop.
  // With instruction facts, the header's note also gives the trip count and
  // each exit's condition: "loop header (depth 1): 256 iterations; exits when
  // rcx == 0x100".
  std::map<ea_t, std::string> notes_around(int block) const;

  // The lowest-numbered block that holds ea (the one a cursor there selects),
  // or -1; logarithmic when blocks do not overlap.
  int block_at(ea_t ea) const;

 private:
  // facts() with the loop's entries and exits as the forest gives them.
  LoopFacts facts_of(int loop, std::vector<int> entries, std::vector<analysis::Edge> exits) const;
  // The constructors' common part: append(block, heads_) adds a block's heads.
  template <class AppendHeads>
  void build(const std::vector<BlockSpec> &chart, const analysis::InstructionFacts *instructions,
             AppendHeads append);

  analysis::LoopForest forest_;
  std::vector<ea_t> starts_;
  std::vector<ea_t> ends_;
  // The heads of block b at [head_starts_[b], head_starts_[b + 1]): one
  // array, since a chart may have millions of blocks.
  std::vector<ea_t> heads_;
  std::vector<size_t> head_starts_;
  std::vector<size_t> block_counts_;        // per loop
  std::vector<size_t> instruction_counts_;  // per loop
  struct Start {
    ea_t start;
    int block;
    ea_t reach;  // the highest end of this block and those sorted before it
  };
  std::vector<Start> by_start_;  // non-empty blocks, by start then number
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // the finder's, when there is one
  std::unique_ptr<analysis::LoopTraitsFinder> traits_;
};

}  // namespace sim::view
