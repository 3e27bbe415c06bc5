/*
 * Builds the dominator tree that loop reading relies on, decodes blocks on demand, and turns a
 * loop's exits into phrases. The constructor computes the tree once, as intervals, so that
 * dominates() takes two comparisons instead of a climb. Each traits() overload fills in the exits
 * or entries it was not given and ends in a temporary LoopReader, which reads the one loop through
 * the finder. Decoded operations and the shared reading stay in the finder, so loops with blocks
 * in common reuse them.
 */
#include "loop_traits.hpp"

#include <algorithm>
#include <cassert>

#include "loop_reader.hpp"

namespace sim::analysis {

// Conditions are joined into one phrase, while each way of leaving gets its own. With 8 different
// conditions the first 6 are written out, followed by "or ... (8 conditions in all)".
std::vector<std::string> exit_phrases(const LoopTraits &traits) {
  std::vector<std::string> conditions, others;
  for (const std::string &c : traits.conditions) {
    // "unconditionally" and "through a jump table" say how, not when.
    std::vector<std::string> &list =
        c == "unconditionally" || c.rfind("through ", 0) == 0 ? others : conditions;
    if (std::find(list.begin(), list.end(), c) == list.end())
      list.push_back(c);
  }
  std::vector<std::string> phrases;
  if (!conditions.empty()) {
    std::string when = "exits when ";
    for (size_t i = 0; i < conditions.size() && i < max_phrased_conditions; ++i)
      when += (i ? " or " : "") + conditions[i];
    if (conditions.size() > max_phrased_conditions)
      when += " or ... (" + std::to_string(conditions.size()) + " conditions in all)";
    phrases.push_back(when);
  }
  for (const std::string &how : others)
    phrases.push_back("exits " + how);
  return phrases;
}

LoopTraitsFinder::LoopTraitsFinder(const LoopForest &forest,
                                   const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                                   const InstructionFacts &facts)
    : forest_(forest),
      ranges_(ranges),
      facts_(facts),
      operations_(ranges.size()),
      decoded_(ranges.size(), 0),
      shared_(std::make_unique<reading::SharedReading>(
          static_cast<size_t>(forest.looped_count()))) {
  // Checked before anything indexes ranges_ by block number.
  assert(ranges.size() == static_cast<size_t>(forest.block_count()) && "a range per block");
  find_dominators();
}

// Defined here, where loop_reader.hpp is included, because destroying the unique_ptr needs the
// complete SharedReading, which the header only declares.
LoopTraitsFinder::~LoopTraitsFinder() = default;

const std::vector<Operation> &LoopTraitsFinder::operations(int block) const {
  const size_t b = static_cast<size_t>(block);
  // A separate flag, because an empty list could also be a decoded block without operations.
  // operations_ is never resized after construction, so returned references stay valid while other
  // blocks are decoded.
  if (!decoded_[b]) {
    decoded_[b] = 1;
    facts_.operations(ranges_[b].first, ranges_[b].second, operations_[b]);
  }
  return operations_[b];
}

void LoopTraitsFinder::find_dominators() {
  // Cooper, Harvey and Kennedy's iteration over the reverse postorder; the
  // postorder from an explicit stack.
  const int n = forest_.block_count();
  const ChartEdges &edges = forest_.edges();
  idom_.assign(static_cast<size_t>(n), -1);
  enter_.assign(static_cast<size_t>(n), -1);
  leave_.assign(static_cast<size_t>(n), -1);
  if (n == 0)
    return;
  // order[b]: b's place in the reverse postorder, -1 unreached; -2 while the
  // search has it.
  std::vector<int> order(static_cast<size_t>(n), -1);
  std::vector<int> postorder;
  std::vector<std::pair<int, uint32_t>> stack = {{0, 0}};
  order[0] = -2;
  while (!stack.empty()) {
    // These refer into the stack's last element, and push_back may move it. So next is advanced
    // before the push, and neither name is used after it.
    auto &[block, next] = stack.back();
    const IntRange successors = edges.successors(block);
    if (next < successors.size()) {
      const int s = successors[next++];
      if (order[static_cast<size_t>(s)] == -1) {
        order[static_cast<size_t>(s)] = -2;
        stack.push_back({s, 0});
      }
      continue;
    }
    postorder.push_back(block);
    stack.pop_back();
  }
  const size_t reached = postorder.size();
  const auto rpo = [&postorder, reached](size_t i) { return postorder[reached - 1 - i]; };
  for (size_t i = 0; i < reached; ++i)
    order[static_cast<size_t>(rpo(i))] = static_cast<int>(i);
  // The entry is its own dominator while the iteration runs, which gives intersect a root to stop
  // at; it becomes -1 afterwards.
  idom_[0] = 0;
  // Climbs from whichever block comes later in the reverse postorder until both meet at their
  // nearest common dominator. A block's dominator always has a smaller place, so each step moves
  // towards 0.
  const auto intersect = [&](int a, int b) {
    while (a != b) {
      while (order[static_cast<size_t>(a)] > order[static_cast<size_t>(b)])
        a = idom_[static_cast<size_t>(a)];
      while (order[static_cast<size_t>(b)] > order[static_cast<size_t>(a)])
        b = idom_[static_cast<size_t>(b)];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 1; i < reached; ++i) {
      const int b = rpo(i);
      int chosen = -1;
      for (const int p : edges.predecessors(b)) {
        // Skips predecessors that block 0 does not reach and those without a dominator yet, as
        // intersect could not climb from them. In this order at least one predecessor is ready,
        // the one the search came from.
        if (order[static_cast<size_t>(p)] < 0 || idom_[static_cast<size_t>(p)] < 0)
          continue;
        chosen = chosen < 0 ? p : intersect(p, chosen);
      }
      if (chosen != idom_[static_cast<size_t>(b)]) {
        idom_[static_cast<size_t>(b)] = chosen;
        changed = true;
      }
    }
  }
  idom_[0] = -1;
  // Intervals of a preorder walk of the dominator tree: a dominates b when
  // b's interval lies in a's. Each block's children in reverse postorder, in
  // one array.
  std::vector<uint32_t> first_child(static_cast<size_t>(n) + 1, 0);
  for (size_t i = 1; i < reached; ++i)
    if (const int parent = idom_[static_cast<size_t>(rpo(i))]; parent >= 0)
      ++first_child[static_cast<size_t>(parent) + 1];
  for (size_t b = 0; b < static_cast<size_t>(n); ++b)
    first_child[b + 1] += first_child[b];
  std::vector<int> children(reached);
  {
    std::vector<uint32_t> next(first_child.begin(), first_child.end() - 1);
    for (size_t i = 1; i < reached; ++i)
      if (const int parent = idom_[static_cast<size_t>(rpo(i))]; parent >= 0)
        children[next[static_cast<size_t>(parent)]++] = rpo(i);
  }
  // One clock serves entering and leaving. If 0 has children 1 and 2, the intervals are 1: [1, 2],
  // 2: [3, 4] and 0: [0, 5]; 0 encloses both, and neither child encloses the other.
  int clock = 0;
  stack.assign(1, {0, first_child[0]});
  enter_[0] = clock++;
  while (!stack.empty()) {
    auto &[block, next] = stack.back();
    if (next < first_child[static_cast<size_t>(block) + 1]) {
      const int c = children[next++];
      enter_[static_cast<size_t>(c)] = clock++;
      stack.push_back({c, first_child[static_cast<size_t>(c)]});
      continue;
    }
    leave_[static_cast<size_t>(block)] = clock++;
    stack.pop_back();
  }
}

// A block dominates itself. A block that block 0 does not reach has no interval, so it dominates
// only itself and is dominated by no other.
bool LoopTraitsFinder::dominates(int a, int b) const {
  const size_t x = static_cast<size_t>(a), y = static_cast<size_t>(b);
  if (enter_[x] < 0 || enter_[y] < 0)
    return a == b;
  return enter_[x] <= enter_[y] && leave_[y] <= leave_[x];
}

LoopTraits LoopTraitsFinder::traits(int loop) const {
  return traits(loop, forest_.exit_edges(loop), forest_.entries(loop));
}

LoopTraits LoopTraitsFinder::traits(int loop, std::vector<Edge> exits) const {
  return traits(loop, std::move(exits), forest_.entries(loop));
}

LoopTraits LoopTraitsFinder::traits(int loop, std::vector<Edge> exits,
                                    std::vector<int> entries) const {
  return reading::LoopReader(*this, loop, std::move(exits), std::move(entries)).read();
}

}  // namespace sim::analysis
