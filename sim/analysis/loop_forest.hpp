// The loop-nesting forest of one function's flow chart, irreducible loops
// included.
//
// The forest is Havlak's for a depth-first search from block 0 that takes each
// block's successors in list order. Stated without the algorithm:
//  - the outermost loops are exactly the strongly connected components of the
//    whole chart that hold a cycle (two blocks or more, or one block with an
//    edge to itself), whether block 0 reaches them or not: the same sets the
//    module paints;
//  - a loop's header is its first block in the search's preorder, and the
//    loops directly inside a loop are the components with a cycle of the
//    loop's blocks less its header;
//  - on a reducible chart whose blocks block 0 all reaches, the loops are its
//    natural loops, those of one header merged, each reducible with its header.
// The search then goes on into the blocks that block 0 does not reach, from
// the lowest-numbered block of each strongly connected component of them that
// no edge enters, in ascending order: these reach every such block.
//
// A loop's entries are its blocks with a predecessor outside the loop, and
// block 0 where the loop holds it. A loop that no edge enters and that lacks
// block 0 has none of these; its entry is then its lowest-numbered block, which
// is also its header. The header is always an entry; a loop is reducible when
// it is the only one.
//
// Building takes O((B + E) alpha(B + E, B)) time and O(B + E) memory for B blocks
// and E distinct edges, whatever the nesting depth, irreducible or not; no
// recursion.
#pragma once

#include <cstdint>
#include <vector>

#include "chart_edges.hpp"

namespace sim::analysis {

struct Edge {
  int from;
  int to;

  bool operator==(const Edge &other) const { return from == other.from && to == other.to; }
  bool operator!=(const Edge &other) const { return !(*this == other); }
  bool operator<(const Edge &other) const {
    return from != other.from ? from < other.from : to < other.to;
  }
};

class LoopForest {
 public:
  // Block 0 is the function's entry.
  explicit LoopForest(ChartEdges edges);
  static LoopForest of_lists(const std::vector<std::vector<int>> &successors) {
    return LoopForest(ChartEdges::of_lists(successors));
  }
  template <class Blocks>
  static LoopForest of_blocks(const Blocks &blocks) {
    return LoopForest(ChartEdges::of_blocks(blocks));
  }

  const ChartEdges &edges() const { return edges_; }
  int block_count() const { return edges_.block_count(); }

  // Loops are numbered 0 up in the preorder of their headers: a loop's parent
  // has a lower number than the loop.
  int loop_count() const { return static_cast<int>(loops_.size()); }
  // The outermost loops, ascending.
  IntRange roots() const { return {roots_.data(), roots_.data() + roots_.size()}; }
  // The innermost loop that holds block, or -1 when it lies on no cycle.
  int loop_of(int block) const { return innermost_[block]; }
  bool contains(int loop, int block) const {
    const Loop &l = loops_[loop];
    const int at = position_[block];
    return at >= l.first_block && at < l.first_block + l.block_count;
  }

  // The blocks that lie in some loop, numbered 0 up to looped_count(): a
  // dense number for tables over them; -1 for a block in no loop.
  int looped_number(int block) const { return position_[block]; }
  int looped_count() const { return static_cast<int>(members_.size()); }

  int header(int loop) const { return loops_[loop].header; }
  bool is_reducible(int loop) const { return loops_[loop].reducible; }
  // -1 for an outermost loop.
  int parent(int loop) const { return loops_[loop].parent; }
  // Ascending.
  IntRange children(int loop) const {
    const Loop &l = loops_[loop];
    return {children_.data() + l.first_child, children_.data() + l.first_child + l.child_count};
  }
  // 1 for an outermost loop.
  int depth(int loop) const { return loops_[loop].depth; }
  // Every block of the loop, those of the loops inside it included: first the
  // blocks whose innermost loop it is, ascending, then each child's run.
  IntRange blocks(int loop) const {
    const Loop &l = loops_[loop];
    return {members_.data() + l.first_block, members_.data() + l.first_block + l.block_count};
  }

  // These three are derived from the loop's blocks on each call, in time linear
  // in the edges that touch them (and a sort of the blocks, not of the edges).
  // The entries (see above), ascending: the header alone when reducible.
  std::vector<int> entries(int loop) const;
  // Edges from a block of the loop to one of its entries, ascending.
  std::vector<Edge> back_edges(int loop) const;
  // Edges from a block of the loop to a block outside it, ascending.
  std::vector<Edge> exit_edges(int loop) const;

  // The entries and exits of a loop and of every loop inside it, as entries()
  // and exit_edges() give them, in time linear in the edges that touch the
  // outer loop and the exits and entries found (not in its blocks times its
  // depth, as those of each loop in turn cost).
  struct NestEdges {
    std::vector<int> loops;                 // ascending
    std::vector<std::vector<int>> entries;  // beside loops
    std::vector<std::vector<Edge>> exits;   // beside loops
    // The place of a loop of the nest in loops; constant time where the
    // nest's numbers lie close together (an edge is looked up once per loop
    // it leaves: hundreds of thousands of times in a deep nest).
    size_t index(int loop) const;
    // By loop - loops.front(), each loop's place, no_place between them;
    // empty where the numbers lie far apart.
    static constexpr uint32_t no_place = UINT32_MAX;
    std::vector<uint32_t> place;
  };
  NestEdges nest_edges(int loop) const;

 private:
  struct Loop {
    int header;
    int parent;
    int depth;
    bool reducible;
    int first_block;  // the loop's run in members_
    int block_count;
    int first_child;  // the loop's run in children_
    int child_count;
  };

  void lay_out(const std::vector<int> &headers, const std::vector<char> &reducible,
               const std::vector<int> &enclosing);

  ChartEdges edges_;
  std::vector<Loop> loops_;
  std::vector<int> roots_;
  std::vector<int> children_;
  std::vector<int> members_;   // each loop's blocks, one contiguous run per loop
  std::vector<int> position_;  // block -> its place in members_, -1 when in no loop
  std::vector<int> innermost_;
};

}  // namespace sim::analysis
