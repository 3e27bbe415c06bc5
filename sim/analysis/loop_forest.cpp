// Havlak's loop forest ("Nesting of reducible and irreducible loops", 1997),
// with the work kept almost linear after Ramalingam ("Identifying loops in
// almost linear time", 1999).
//
// The pass takes the blocks in reverse preorder of a depth-first search. A
// block w with a back edge into it heads a loop: the blocks of w's search
// subtree that reach one of those back edges' sources inside the subtree.
// Loops already found inside it are collapsed, each into its header, with one
// union-find, so each block and each edge is looked at a bounded number of
// times.
//
// An edge y -> x that is no back edge enters, from outside, every loop that
// holds x and whose header is not an ancestor of y, that is, lies below the
// nearest common ancestor of y and x. Havlak hands such an edge on to each
// enclosing header in turn, which Ramalingam showed quadratic on deep
// irreducible nests. Here the edge is put aside until the pass reaches that
// common ancestor (found during the search, with Tarjan's offline method): no
// header below it can take y in, and every header from it up can. Meanwhile
// each loop keeps the shallowest such meeting point among the edges entering
// it; a loop around it whose header lies deeper than that point is entered
// from outside at a block other than its header, and is irreducible. The
// loops, headers and marks are Havlak's; only the work is less.
#include "loop_forest.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

namespace sim::analysis {
namespace {

constexpr uint32_t NO_EDGE = std::numeric_limits<uint32_t>::max();
constexpr int NEVER = std::numeric_limits<int>::max();

// Union by rank with path halving: near-constant amortised time per call.
class DisjointSets {
 public:
  explicit DisjointSets(int count) : parent_(static_cast<size_t>(count)), rank_(parent_.size(), 0) {
    std::iota(parent_.begin(), parent_.end(), 0);
  }

  int find(int x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  // The root of the merged set.
  int unite(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b)
      return a;
    if (rank_[a] < rank_[b])
      std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b])
      ++rank_[a];
    return a;
  }

 private:
  std::vector<int> parent_;
  std::vector<unsigned char> rank_;  // at most log2 of the count
};

// An edge that is not a back edge of the search, with the preorder number of
// the nearest common ancestor of its ends: 0 when they lie in different trees.
struct OtherEdge {
  int from;
  int to;
  int meet;
};

// The lowest-numbered block of each strongly connected component that no
// edge enters from outside, among the blocks the search has not reached,
// ascending. Tarjan's algorithm with an explicit stack.
std::vector<int> unreached_roots(const ChartEdges &edges, const std::vector<int> &preorder) {
  const int count = edges.block_count();
  std::vector<int> index(static_cast<size_t>(count), 0), low(index.size(), 0);
  std::vector<int> component(index.size(), -1);
  std::vector<char> on_stack(index.size(), 0);
  std::vector<int> stack;
  struct Frame {
    int block;
    const int *next;
    const int *end;
  };
  std::vector<Frame> frames;
  int counter = 0, components = 0;
  auto enter = [&](int b) {
    index[b] = low[b] = ++counter;
    stack.push_back(b);
    on_stack[b] = 1;
    frames.push_back({b, edges.successors(b).begin(), edges.successors(b).end()});
  };
  for (int root = 0; root < count; ++root) {
    if (preorder[root] || index[root])
      continue;
    enter(root);
    while (!frames.empty()) {
      Frame &top = frames.back();
      const int b = top.block;
      if (top.next != top.end) {
        const int s = *top.next++;
        if (preorder[s])
          continue;  // the search's part: no edge leads back from it
        if (!index[s])
          enter(s);
        else if (on_stack[s])
          low[b] = std::min(low[b], index[s]);
        continue;
      }
      frames.pop_back();
      if (!frames.empty())
        low[frames.back().block] = std::min(low[frames.back().block], low[b]);
      if (low[b] != index[b])
        continue;
      int member = 0;
      do {
        member = stack.back();
        stack.pop_back();
        on_stack[member] = 0;
        component[member] = components;
      } while (member != b);
      ++components;
    }
  }

  std::vector<char> entered(static_cast<size_t>(components), 0);
  std::vector<int> lowest(entered.size(), -1);
  for (int b = 0; b < count; ++b) {
    if (preorder[b])
      continue;
    if (lowest[component[b]] < 0)
      lowest[component[b]] = b;
    for (int s : edges.successors(b))
      if (!preorder[s] && component[s] != component[b])
        entered[component[s]] = 1;
  }
  std::vector<int> roots;
  for (int b = 0; b < count; ++b)
    if (!preorder[b] && lowest[component[b]] == b && !entered[component[b]])
      roots.push_back(b);
  return roots;
}

// A depth-first search forest over every block: from block 0, then from the
// roots above, each block's successors in list order.
class SearchForest {
 public:
  explicit SearchForest(const ChartEdges &edges)
      : edges_(edges),
        preorder_(static_cast<size_t>(edges.block_count()), 0),
        last_(preorder_.size(), 0),
        block_at_(preorder_.size() + 1, -1),
        on_path_(preorder_.size(), 0),
        ancestor_(preorder_.size(), -1),
        finished_(edges.block_count()) {
    const int count = edges.block_count();
    other_.reserve(edges.edge_count());
    if (count > 0)
      search_from(0);
    if (counter_ < count)
      for (int root : unreached_roots(edges, preorder_))
        search_from(root);
    assert(counter_ == count && "a block that no root reaches");
  }

  int preorder(int block) const { return preorder_[block]; }
  int block_at(int preorder) const { return block_at_[preorder]; }
  // True when d lies in a's subtree, a itself included.
  bool is_ancestor(int a, int d) const {
    return preorder_[a] <= preorder_[d] && preorder_[d] <= last_[a];
  }
  const std::vector<OtherEdge> &other_edges() const { return other_; }

 private:
  struct Frame {
    int block;
    const int *next;
    const int *end;
  };

  void enter(int b) {
    preorder_[b] = ++counter_;
    block_at_[counter_] = b;
    on_path_[b] = 1;
    ancestor_[b] = b;
    frames_.push_back({b, edges_.successors(b).begin(), edges_.successors(b).end()});
  }

  // An explicit stack: a chain of blocks must not grow the thread's stack.
  void search_from(int root) {
    assert(!preorder_[root] && "a root inside an earlier tree");
    enter(root);
    while (!frames_.empty()) {
      Frame &top = frames_.back();
      const int b = top.block;
      if (top.next != top.end) {
        const int s = *top.next++;
        if (!preorder_[s]) {
          other_.push_back({b, s, preorder_[b]});
          enter(s);
        } else if (on_path_[s]) {
          // A back edge: the pass finds it again among s's predecessors.
        } else if (preorder_[s] > preorder_[b]) {
          other_.push_back({b, s, preorder_[b]});
        } else {
          // Tarjan's offline common ancestor: a finished block's set is led by
          // its deepest ancestor still on the path, if its tree is this one.
          const int meet = ancestor_[finished_.find(s)];
          other_.push_back({b, s, on_path_[meet] ? preorder_[meet] : 0});
        }
        continue;
      }
      last_[b] = counter_;
      on_path_[b] = 0;
      frames_.pop_back();
      if (!frames_.empty()) {
        const int parent = frames_.back().block;
        ancestor_[finished_.unite(parent, b)] = parent;
      }
    }
  }

  const ChartEdges &edges_;
  int counter_ = 0;
  std::vector<int> preorder_;  // 1 up
  std::vector<int> last_;      // the highest preorder number in the block's subtree
  std::vector<int> block_at_;  // preorder number -> block
  std::vector<char> on_path_;
  std::vector<int> ancestor_;  // per set of finished_: its common ancestor on the path
  DisjointSets finished_;      // finished blocks, each merged into its parent
  std::vector<Frame> frames_;
  std::vector<OtherEdge> other_;
};

struct Nesting {
  std::vector<int> headers;     // in the order found: descending preorder
  std::vector<char> reducible;  // per header, in the same order
  std::vector<int> enclosing;   // per block: the header whose loop took it in, or -1
};

Nesting find_nesting(const ChartEdges &edges, const SearchForest &search) {
  const int count = edges.block_count();
  const std::vector<OtherEdge> &other = search.other_edges();

  // The other edges by meeting point, to be handed on when the pass gets there.
  std::vector<uint32_t> meet_first(static_cast<size_t>(count) + 2, 0);
  for (const OtherEdge &e : other)
    ++meet_first[e.meet + 1];
  for (int p = 0; p <= count; ++p)
    meet_first[p + 1] += meet_first[p];
  std::vector<uint32_t> by_meet(other.size());
  {
    std::vector<uint32_t> next(meet_first.begin(), meet_first.end() - 1);
    for (uint32_t e = 0; e < other.size(); ++e)
      by_meet[next[other[e].meet]++] = e;
  }
  // Per loop set, led by its header: the shallowest meeting point of the edges
  // that enter it.
  std::vector<int> entered_from(static_cast<size_t>(count), NEVER);
  for (const OtherEdge &e : other)
    entered_from[e.to] = std::min(entered_from[e.to], e.meet);

  DisjointSets sets(count);
  std::vector<int> set_header(static_cast<size_t>(count));
  std::iota(set_header.begin(), set_header.end(), 0);
  auto header_of = [&](int b) { return set_header[sets.find(b)]; };
  // Per set: the edges handed on to it so far, as a linked list.
  std::vector<uint32_t> handed_first(static_cast<size_t>(count), NO_EDGE);
  std::vector<uint32_t> handed_next(other.size(), NO_EDGE);
  std::vector<char> taken(static_cast<size_t>(count), 0);
  std::vector<int> body;

  Nesting nesting;
  nesting.enclosing.assign(static_cast<size_t>(count), -1);
  for (int p = count; p >= 1; --p) {
    const int w = search.block_at(p);
    for (uint32_t i = meet_first[p]; i < meet_first[p + 1]; ++i) {
      const uint32_t e = by_meet[i];
      const int set = header_of(other[e].to);
      handed_next[e] = handed_first[set];
      handed_first[set] = e;
    }

    body.clear();
    bool self_loop = false;
    for (int v : edges.predecessors(w)) {
      if (!search.is_ancestor(w, v))
        continue;
      if (v == w) {
        self_loop = true;
        continue;
      }
      const int set = header_of(v);
      if (!taken[set]) {
        taken[set] = 1;
        body.push_back(set);
      }
    }
    for (size_t k = 0; k < body.size(); ++k) {
      for (uint32_t e = handed_first[body[k]]; e != NO_EDGE; e = handed_next[e]) {
        const int set = header_of(other[e].from);
        assert(search.is_ancestor(w, set) && "an edge handed on before its meeting point");
        if (set != w && !taken[set]) {
          taken[set] = 1;
          body.push_back(set);
        }
      }
    }
    if (body.empty() && !self_loop)
      continue;

    bool reducible = true;
    int entered = entered_from[w];
    for (int set : body) {
      if (entered_from[set] < p)
        reducible = false;
      entered = std::min(entered, entered_from[set]);
      nesting.enclosing[set] = w;
      set_header[sets.unite(set, w)] = w;
    }
    entered_from[w] = entered;
    nesting.headers.push_back(w);
    nesting.reducible.push_back(reducible);
  }
  return nesting;
}

// The edges from blocks to the successors that keep admits, ascending: the
// blocks in order, then each block's few targets, so that no sort runs over
// the thousands of edges that leave a large loop.
template <class Keep>
std::vector<Edge> edges_leaving(const ChartEdges &edges, IntRange blocks, Keep keep) {
  std::vector<int> from(blocks.begin(), blocks.end());
  std::sort(from.begin(), from.end());
  std::vector<Edge> result;
  for (const int b : from) {
    const size_t first = result.size();
    for (const int s : edges.successors(b))
      if (keep(s))
        result.push_back({b, s});
    if (result.size() - first > 1)
      std::sort(result.begin() + static_cast<std::ptrdiff_t>(first), result.end());
  }
  return result;
}

}  // namespace

LoopForest::LoopForest(ChartEdges edges) : edges_(std::move(edges)) {
  Nesting nesting;
  {
    const SearchForest search(edges_);
    nesting = find_nesting(edges_, search);
  }
  lay_out(nesting.headers, nesting.reducible, nesting.enclosing);
}

void LoopForest::lay_out(const std::vector<int> &headers, const std::vector<char> &reducible,
                         const std::vector<int> &enclosing) {
  const int count = block_count();
  const int total = static_cast<int>(headers.size());
  std::vector<int> loop_headed(static_cast<size_t>(count), -1);
  loops_.assign(static_cast<size_t>(total), Loop{});
  for (int k = 0; k < total; ++k) {
    const int id = total - 1 - k;
    loop_headed[headers[k]] = id;
    loops_[id].header = headers[k];
    loops_[id].reducible = reducible[k];
  }

  innermost_.assign(static_cast<size_t>(count), -1);
  for (int b = 0; b < count; ++b) {
    if (loop_headed[b] >= 0)
      innermost_[b] = loop_headed[b];
    else if (enclosing[b] >= 0)
      innermost_[b] = loop_headed[enclosing[b]];
    if (innermost_[b] >= 0)
      ++loops_[innermost_[b]].block_count;
  }
  std::vector<int> own(static_cast<size_t>(total));
  for (int id = 0; id < total; ++id) {
    const int outer = enclosing[loops_[id].header];
    loops_[id].parent = outer >= 0 ? loop_headed[outer] : -1;
    assert(loops_[id].parent < id && "a loop numbered before its parent");
    own[id] = loops_[id].block_count;
  }
  for (int id = total - 1; id >= 0; --id)
    if (loops_[id].parent >= 0) {
      loops_[loops_[id].parent].block_count += loops_[id].block_count;
      ++loops_[loops_[id].parent].child_count;
    }

  // Parents before children: each loop's run starts where its parent's next
  // free place is, after the parent's own blocks and earlier children.
  std::vector<int> next_free(static_cast<size_t>(total));
  int root_end = 0, child_end = 0;
  for (int id = 0; id < total; ++id) {
    Loop &l = loops_[id];
    l.first_child = child_end;
    child_end += l.child_count;
    if (l.parent < 0) {
      l.depth = 1;
      l.first_block = root_end;
      root_end += l.block_count;
      roots_.push_back(id);
    } else {
      l.depth = loops_[l.parent].depth + 1;
      l.first_block = next_free[l.parent];
      next_free[l.parent] += l.block_count;
    }
    next_free[id] = l.first_block + own[id];
  }

  children_.resize(static_cast<size_t>(child_end));
  std::vector<int> next_child(static_cast<size_t>(total));
  for (int id = 0; id < total; ++id) {
    next_child[id] = loops_[id].first_child;
    if (loops_[id].parent >= 0)
      children_[next_child[loops_[id].parent]++] = id;
  }

  members_.resize(static_cast<size_t>(root_end));
  position_.assign(static_cast<size_t>(count), -1);
  for (int id = 0; id < total; ++id)
    own[id] = loops_[id].first_block;
  for (int b = 0; b < count; ++b) {
    const int id = innermost_[b];
    if (id < 0)
      continue;
    position_[b] = own[id];
    members_[own[id]++] = b;
  }
}

std::vector<int> LoopForest::entries(int loop) const {
  std::vector<int> result;
  for (int b : blocks(loop)) {
    const IntRange from = edges_.predecessors(b);
    if (b == 0 || std::any_of(from.begin(), from.end(), [&](int p) { return !contains(loop, p); }))
      result.push_back(b);
  }
  if (result.empty()) {
    const IntRange all = blocks(loop);
    result.push_back(*std::min_element(all.begin(), all.end()));
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<Edge> LoopForest::back_edges(int loop) const {
  const std::vector<int> targets = entries(loop);
  return edges_leaving(edges_, blocks(loop), [&targets](int s) {
    return std::binary_search(targets.begin(), targets.end(), s);
  });
}

std::vector<Edge> LoopForest::exit_edges(int loop) const {
  return edges_leaving(edges_, blocks(loop), [this, loop](int s) { return !contains(loop, s); });
}

size_t LoopForest::NestEdges::index(int loop) const {
  if (!place.empty()) {
    const size_t offset = static_cast<size_t>(loop - loops.front());
    assert(loop >= loops.front() && offset < place.size() && place[offset] != no_place &&
           "a loop outside the nest");
    return place[offset];
  }
  const auto at = std::lower_bound(loops.begin(), loops.end(), loop);
  assert(at != loops.end() && *at == loop && "a loop outside the nest");
  return static_cast<size_t>(at - loops.begin());
}

LoopForest::NestEdges LoopForest::nest_edges(int root) const {
  NestEdges nest;
  // An explicit stack: nesting may be as deep as the chart is long.
  for (std::vector<int> todo{root}; !todo.empty();) {
    const int l = todo.back();
    todo.pop_back();
    nest.loops.push_back(l);
    todo.insert(todo.end(), children(l).begin(), children(l).end());
  }
  std::sort(nest.loops.begin(), nest.loops.end());
  // Room for a few times the nest's loops at most: a small nest among
  // thousands of loops looks its loops up by search.
  const size_t span = static_cast<size_t>(nest.loops.back() - nest.loops.front()) + 1;
  if (span <= 4 * nest.loops.size() + 64) {
    nest.place.assign(span, NestEdges::no_place);
    for (size_t i = 0; i < nest.loops.size(); ++i)
      nest.place[static_cast<size_t>(nest.loops[i] - nest.loops.front())] = static_cast<uint32_t>(i);
  }
  nest.entries.resize(nest.loops.size());
  nest.exits.resize(nest.loops.size());

  // Each block's loops are a chain from its innermost one out to root, and
  // a block outside one of them is outside every one further in: an edge
  // leaves (or enters) the loops from the innermost one out to the first
  // that holds its other end. Blocks ascending, each one's successors
  // ascending: every list comes out in order.
  std::vector<int> from(blocks(root).begin(), blocks(root).end());
  std::sort(from.begin(), from.end());
  std::vector<int> targets;
  for (const int b : from) {
    const int innermost = loop_of(b);
    // The outermost loop that b enters, -1 for none: block 0 enters all.
    int outermost_entered = b == 0 ? root : -1;
    for (const int p : edges_.predecessors(b)) {
      while (outermost_entered != root) {
        const int next = outermost_entered < 0 ? innermost : parent(outermost_entered);
        if (contains(next, p))
          break;
        outermost_entered = next;
      }
      if (outermost_entered == root)
        break;
    }
    if (outermost_entered >= 0)
      for (int l = innermost;; l = parent(l)) {
        nest.entries[nest.index(l)].push_back(b);
        if (l == outermost_entered)
          break;
      }

    const IntRange successors = edges_.successors(b);
    targets.assign(successors.begin(), successors.end());
    std::sort(targets.begin(), targets.end());
    for (const int s : targets)
      for (int l = innermost; !contains(l, s); l = parent(l)) {
        nest.exits[nest.index(l)].push_back({b, s});
        if (l == root)
          break;
      }
  }
  // Only a loop that no edge enters and that lacks block 0 has no entry: an
  // outermost one, whose entry is then its lowest block.
  for (size_t i = 0; i < nest.loops.size(); ++i)
    if (nest.entries[i].empty()) {
      const IntRange all = blocks(nest.loops[i]);
      nest.entries[i].push_back(*std::min_element(all.begin(), all.end()));
    }
  return nest;
}

}  // namespace sim::analysis
