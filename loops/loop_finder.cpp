#include "loop_finder.hpp"

#include <algorithm>
#include <iterator>

namespace {

using marks_t = std::vector<unsigned char>;

// Visited marks in a flat array, seeded from the caller's set; the set is
// filled in ascending order at the end, which keeps every insertion at its end.
marks_t marks_from(const intset_t &visited, int count) {
  marks_t marks(static_cast<size_t>(count), 0);
  for (int v : visited)
    if (v >= 0 && v < count)
      marks[v] = 1;
  return marks;
}

void add_marked(const marks_t &marks, const marks_t &before, intset_t &visited) {
  const bool was_empty = visited.empty();
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i] || before[i])
      continue;
    if (was_empty)
      visited.emplace_hint(visited.end(), static_cast<int>(i));
    else
      visited.insert(static_cast<int>(i));
  }
}

bool in_range(int n, int count) { return n >= 0 && n < count; }

}  // namespace

void collect_reachable(const gdl_graph_t &g, int n, intset_t &visited) {
  const int count = g.node_count();
  if (!in_range(n, count) || visited.count(n) != 0)
    return;
  const marks_t before = marks_from(visited, count);
  marks_t marks = before;
  // An explicit stack: a chain of blocks must not grow the thread's stack.
  intvec_t stack;
  stack.push_back(n);
  marks[n] = 1;
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    const int successors = g.successor_count(node);
    for (int i = 0; i < successors; ++i) {
      const int next = g.successor(node, i);
      if (in_range(next, count) && !marks[next]) {
        marks[next] = 1;
        stack.push_back(next);
      }
    }
  }
  add_marked(marks, before, visited);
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
  const int count = static_cast<int>(preds.size());
  if (!in_range(n, count) || visited.count(n) != 0)
    return;
  const marks_t before = marks_from(visited, count);
  marks_t marks = before;
  intvec_t stack;
  stack.push_back(n);
  marks[n] = 1;
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    for (int pred : preds[node]) {
      if (in_range(pred, count) && !marks[pred]) {
        marks[pred] = 1;
        stack.push_back(pred);
      }
    }
  }
  add_marked(marks, before, visited);
}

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

  intset_t reachable;
  collect_reachable(fc, cursor_block, reachable);
  intset_t reaching;
  {
    preds_t preds;
    build_predecessors(fc, preds);
    collect_reaching(preds, cursor_block, reaching);
  }
  std::set_intersection(reachable.begin(), reachable.end(), reaching.begin(), reaching.end(),
                        std::inserter(loop, loop.end()));

  if (loop.size() == 1) {
    const graph_intseq_t &successors = fc.blocks[cursor_block].successors;
    if (std::find(successors.begin(), successors.end(), cursor_block) == successors.end())
      loop.clear();
  }
  return loop;
}
