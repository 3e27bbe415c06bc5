#include "loop_finder.hpp"

#include <algorithm>

namespace {

using marks_t = std::vector<unsigned char>;

constexpr unsigned char REACHABLE = 1;
constexpr unsigned char REACHING = 2;

bool in_range(int n, int count) { return n >= 0 && n < count; }

// Visited marks in a flat array, seeded from the caller's set.
marks_t marks_from(const intset_t &visited, int count) {
  marks_t marks(static_cast<size_t>(count), 0);
  for (int v : visited)
    if (in_range(v, count))
      marks[v] = 1;
  return marks;
}

// Adds every block marked with bit to visited, in ascending order: each
// insertion lands next to the hint, so filling costs constant time per block.
void add_marked(const marks_t &marks, unsigned char bit, intset_t &visited) {
  auto hint = visited.begin();
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!(marks[i] & bit))
      continue;
    const int n = static_cast<int>(i);
    while (hint != visited.end() && *hint < n)
      ++hint;
    if (hint != visited.end() && *hint == n)
      continue;
    visited.emplace_hint(hint, n);
  }
}

// Predecessor lists of the blocks reached forward, compressed into one array:
// the sources of block t are sources[first[t]] .. sources[first[t + 1]] - 1.
// Only edges leaving reached blocks count; a block on a path back to the
// cursor block is itself reachable from it, so no other edge can matter.
struct reached_predecessors_t {
  intvec_t first;
  intvec_t sources;
};

void build_reached_predecessors(const flow_chart_t &fc, const marks_t &marks,
                                reached_predecessors_t &preds) {
  const int count = static_cast<int>(fc.blocks.size());
  preds.first.assign(static_cast<size_t>(count) + 1, 0);
  intvec_t &first = preds.first;
  for (int b = 0; b < count; ++b) {
    if (!(marks[b] & REACHABLE))
      continue;
    for (int target : fc.blocks[b].successors)
      if (in_range(target, count))
        ++first[target];
  }
  // first[t] becomes the end of t's sources; filling from the last block down
  // then moves it to their start, leaving each list in ascending order.
  int total = 0;
  for (int t = 0; t < count; ++t) {
    total += first[t];
    first[t] = total;
  }
  first[count] = total;
  preds.sources.resize(static_cast<size_t>(total));
  for (int b = count - 1; b >= 0; --b) {
    if (!(marks[b] & REACHABLE))
      continue;
    for (int target : fc.blocks[b].successors)
      if (in_range(target, count))
        preds.sources[--first[target]] = b;
  }
}

// An explicit stack: a chain of blocks must not grow the thread's stack. A
// block is marked when it is taken from the stack, and its successors are
// pushed last first, so that the walk follows each list in order and runs down
// a chain of blocks in address order, touching the chart's memory in order.
// The stack holds at most one entry per edge followed, plus the start.
void mark_reachable(const flow_chart_t &fc, int start, marks_t &marks, intvec_t &stack) {
  const int count = static_cast<int>(fc.blocks.size());
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    if (marks[node] & REACHABLE)
      continue;
    marks[node] |= REACHABLE;
    const graph_intseq_t &successors = fc.blocks[node].successors;
    for (size_t i = successors.size(); i-- > 0;) {
      const int next = successors[i];
      if (in_range(next, count) && !(marks[next] & REACHABLE))
        stack.push_back(next);
    }
  }
}

void mark_reaching(const reached_predecessors_t &preds, int start, marks_t &marks,
                   intvec_t &stack) {
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    if (marks[node] & REACHING)
      continue;
    marks[node] |= REACHING;
    for (int i = preds.first[node]; i < preds.first[node + 1]; ++i) {
      const int pred = preds.sources[i];
      if (!(marks[pred] & REACHING))
        stack.push_back(pred);
    }
  }
}

// Adds to visited every node that the neighbours of for_each_next lead to from
// n, n included, with marks in a flat array and an explicit stack: a chain of
// blocks must not grow the thread's stack. Nodes outside 0 .. count - 1 are
// never followed.
template <class ForEachNext>
void collect(int count, int n, intset_t &visited, ForEachNext for_each_next) {
  if (!in_range(n, count) || visited.count(n) != 0)
    return;
  marks_t marks = marks_from(visited, count);
  intvec_t stack;
  stack.push_back(n);
  marks[n] = 1;
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    for_each_next(node, [&](int next) {
      if (in_range(next, count) && !marks[next]) {
        marks[next] = 1;
        stack.push_back(next);
      }
    });
  }
  add_marked(marks, 1, visited);
}

}  // namespace

void collect_reachable(const gdl_graph_t &g, int n, intset_t &visited) {
  collect(g.node_count(), n, visited, [&g](int node, auto &&visit) {
    for (int i = g.successor_count(node); i-- > 0;)
      visit(g.successor(node, i));
  });
}

void build_predecessors(const flow_chart_t &fc, preds_t &preds) {
  const int count = static_cast<int>(fc.blocks.size());
  // Count first so that every list is allocated once, at its final size.
  intvec_t in_degree(static_cast<size_t>(count), 0);
  for (const basic_block_t &block : fc.blocks)
    for (int target : block.successors)
      if (in_range(target, count))
        ++in_degree[target];
  preds.resize(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t)
    preds[t].reserve(static_cast<size_t>(in_degree[t]));
  for (int b = 0; b < count; ++b)
    for (int target : fc.blocks[b].successors)
      if (in_range(target, count))
        preds[target].push_back(b);
}

void collect_reaching(const preds_t &preds, int n, intset_t &visited) {
  collect(static_cast<int>(preds.size()), n, visited, [&preds](int node, auto &&visit) {
    for (int pred : preds[node])
      visit(pred);
  });
}

// The steps above, fused over one array of marks: the reachable and reaching
// sets are bits of it, the predecessor lists cover the reached blocks only and
// are gone before the result is built, and only the result is an ordered set.
intset_t find_loop(const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int count = static_cast<int>(fc.blocks.size());
  int cursor_block = -1;
  for (int i = 0; i < count; ++i) {
    if (fc.blocks[i].contains(ea)) {
      cursor_block = i;
      break;
    }
  }
  if (cursor_block < 0)
    return loop;

  marks_t marks(static_cast<size_t>(count), 0);
  {
    // Room for the walk of any ordinary function's chart in one allocation;
    // a huge chart grows it as it goes.
    intvec_t stack;
    stack.reserve(static_cast<size_t>(std::min(count, 1024)) + 1);
    mark_reachable(fc, cursor_block, marks, stack);
    reached_predecessors_t preds;
    build_reached_predecessors(fc, marks, preds);
    mark_reaching(preds, cursor_block, marks, stack);
  }
  add_marked(marks, REACHING, loop);

  if (loop.size() == 1) {
    const graph_intseq_t &successors = fc.blocks[cursor_block].successors;
    if (std::find(successors.begin(), successors.end(), cursor_block) == successors.end())
      loop.clear();
  }
  return loop;
}
