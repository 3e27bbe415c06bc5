#include "loop_forest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dominator_tree.hpp>
#include <boost/graph/strong_components.hpp>
#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::analysis::Edge;
using sim::analysis::LoopForest;
using Lists = std::vector<std::vector<int>>;
// A set of blocks of a small chart, block b as bit b.
using Blocks = uint32_t;
using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;

constexpr Blocks bit(int b) { return Blocks{1} << b; }

// A chart of up to 32 blocks, the numbers that the forest must ignore dropped.
class Chart {
 public:
  explicit Chart(const Lists &lists)
      : n_(static_cast<int>(lists.size())), successors_(lists.size()), predecessors_(lists.size()) {
    assert(n_ <= 32 && "a chart too large for the oracle");
    for (int b = 0; b < n_; ++b)
      for (int t : lists[b])
        if (t >= 0 && t < n_) {
          successors_[b] |= bit(t);
          predecessors_[t] |= bit(b);
        }
  }

  int size() const { return n_; }
  Blocks all() const { return n_ == 32 ? ~Blocks{0} : bit(n_) - 1; }
  bool edge(int from, int to) const { return successors_[from] & bit(to); }
  Blocks predecessors(int b) const { return predecessors_[b]; }

  // Per block of within: the blocks that a path of one edge or more inside
  // within reaches.
  std::vector<Blocks> reach(Blocks within) const {
    std::vector<Blocks> reached(static_cast<size_t>(n_), 0);
    for (int b = 0; b < n_; ++b) {
      if (!(within & bit(b)))
        continue;
      Blocks frontier = successors_[b] & within;
      while (frontier & ~reached[b]) {
        reached[b] |= frontier;
        Blocks next = 0;
        for (int t = 0; t < n_; ++t)
          if (frontier & bit(t))
            next |= successors_[t] & within;
        frontier = next;
      }
    }
    return reached;
  }

  // The components with a cycle of the blocks in within.
  std::set<Blocks> cyclic_components(Blocks within) const {
    const std::vector<Blocks> reached = reach(within);
    std::set<Blocks> components;
    for (int b = 0; b < n_; ++b) {
      if (!(reached[b] & bit(b)))
        continue;
      Blocks component = 0;
      for (int c = 0; c < n_; ++c)
        if ((reached[b] & bit(c)) && (reached[c] & bit(b)))
          component |= bit(c);
      components.insert(component);
    }
    return components;
  }

  BoostGraph graph() const {
    BoostGraph g(static_cast<size_t>(n_));
    for (int b = 0; b < n_; ++b)
      for (int t = 0; t < n_; ++t)
        if (edge(b, t))
          boost::add_edge(b, t, g);
    return g;
  }

  std::string describe() const {
    std::ostringstream out;
    for (int b = 0; b < n_; ++b) {
      out << b << ":{";
      const char *comma = "";
      for (int t = 0; t < n_; ++t)
        if (edge(b, t)) {
          out << comma << t;
          comma = ",";
        }
      out << "} ";
    }
    return out.str();
  }

 private:
  int n_;
  std::vector<Blocks> successors_;
  std::vector<Blocks> predecessors_;
};

Blocks blocks_of(const LoopForest &forest, int loop) {
  Blocks set = 0;
  for (int b : forest.blocks(loop))
    set |= bit(b);
  return set;
}

int lowest(Blocks set) { return __builtin_ctz(set); }
bool includes(Blocks outer, Blocks inner) { return (outer & inner) == inner; }

// The components with a cycle of the whole chart, by Boost.
std::set<Blocks> strong_components(const Chart &chart) {
  const BoostGraph g = chart.graph();
  std::vector<int> component(static_cast<size_t>(chart.size()));
  const int count = boost::strong_components(
      g, boost::make_iterator_property_map(component.begin(), boost::get(boost::vertex_index, g)));
  std::vector<Blocks> sets(static_cast<size_t>(count), 0);
  for (int b = 0; b < chart.size(); ++b)
    sets[component[b]] |= bit(b);
  std::set<Blocks> cyclic;
  for (Blocks set : sets)
    if ((set & (set - 1)) || chart.edge(lowest(set), lowest(set)))
      cyclic.insert(set);
  return cyclic;
}

// What the forest promises on every chart, worked out from the chart alone.
testing::AssertionResult well_formed(const Chart &chart, const LoopForest &forest) {
  const int n = chart.size();
  const int loops = forest.loop_count();
  std::vector<Blocks> sets;
  for (int l = 0; l < loops; ++l)
    sets.push_back(blocks_of(forest, l));
  auto fail = [&](int l, const std::string &what) {
    return testing::AssertionFailure() << "loop " << l << " (header " << forest.header(l)
                                       << "): " << what << " in " << chart.describe();
  };

  std::set<Blocks> outermost;
  std::vector<int> roots;
  for (int l = 0; l < loops; ++l) {
    const Blocks set = sets[l];
    if (forest.blocks(l).size() != static_cast<size_t>(__builtin_popcount(set)))
      return fail(l, "a block listed twice");
    if (chart.cyclic_components(set) != std::set<Blocks>{set})
      return fail(l, "blocks not strongly connected");
    if (!(set & bit(forest.header(l))))
      return fail(l, "header outside the loop");

    // The parent is the smallest loop strictly around this one, and loops
    // either nest or are disjoint.
    int smallest_around = -1;
    for (int m = 0; m < loops; ++m) {
      if (m == l)
        continue;
      if (sets[m] == set)
        return fail(l, "the same blocks as loop " + std::to_string(m));
      if ((sets[m] & set) && !includes(sets[m], set) && !includes(set, sets[m]))
        return fail(l, "overlaps loop " + std::to_string(m) + " without nesting");
      if (includes(sets[m], set) &&
          (smallest_around < 0 || includes(sets[smallest_around], sets[m])))
        smallest_around = m;
    }
    if (forest.parent(l) != smallest_around)
      return fail(l, "parent " + std::to_string(forest.parent(l)) + ", want " +
                         std::to_string(smallest_around));
    if (forest.depth(l) != (smallest_around < 0 ? 1 : forest.depth(smallest_around) + 1))
      return fail(l, "wrong depth");
    if (smallest_around < 0) {
      outermost.insert(set);
      roots.push_back(l);
    }

    // Children: the components with a cycle of the loop less its header.
    std::vector<int> children;
    std::set<Blocks> child_sets;
    for (int m = 0; m < loops; ++m)
      if (forest.parent(m) == l) {
        children.push_back(m);
        child_sets.insert(sets[m]);
      }
    if (std::vector<int>(forest.children(l).begin(), forest.children(l).end()) != children)
      return fail(l, "children listed wrongly");
    if (child_sets != chart.cyclic_components(set & ~bit(forest.header(l))))
      return fail(l, "children are not the components without the header");

    std::vector<int> entries;
    for (int b = 0; b < n; ++b)
      if ((set & bit(b)) && (b == 0 || (chart.predecessors(b) & ~set)))
        entries.push_back(b);
    if (entries.empty())
      entries.push_back(lowest(set));
    if (forest.entries(l) != entries)
      return fail(l, "wrong entries");
    if (!std::count(entries.begin(), entries.end(), forest.header(l)))
      return fail(l, "header is no entry");
    if (forest.is_reducible(l) != (entries.size() == 1))
      return fail(l, "reducible flag disagrees with the entries");

    std::vector<Edge> back, exits;
    for (int b = 0; b < n; ++b)
      for (int t = 0; t < n; ++t)
        if ((set & bit(b)) && chart.edge(b, t)) {
          if (std::count(entries.begin(), entries.end(), t))
            back.push_back({b, t});
          if (!(set & bit(t)))
            exits.push_back({b, t});
        }
    if (forest.back_edges(l) != back)
      return fail(l, "wrong back edges");
    if (forest.exit_edges(l) != exits)
      return fail(l, "wrong exit edges");
  }
  // A nest's entries and exits, found together, are each loop's own.
  for (int root = 0; root < loops; ++root) {
    const LoopForest::NestEdges nest = forest.nest_edges(root);
    std::vector<int> inside;
    for (int l = 0; l < loops; ++l)
      if (includes(sets[root], sets[l]))
        inside.push_back(l);
    if (nest.loops != inside)
      return fail(root, "the nest lists other loops");
    for (size_t i = 0; i < nest.loops.size(); ++i) {
      if (nest.entries[i] != forest.entries(nest.loops[i]))
        return fail(nest.loops[i], "the nest's entries differ");
      if (nest.exits[i] != forest.exit_edges(nest.loops[i]))
        return fail(nest.loops[i], "the nest's exits differ");
    }
  }
  if (std::vector<int>(forest.roots().begin(), forest.roots().end()) != roots)
    return testing::AssertionFailure() << "roots listed wrongly in " << chart.describe();
  if (outermost != strong_components(chart))
    return testing::AssertionFailure()
           << "outermost loops are not the strong components in " << chart.describe();

  for (int b = 0; b < n; ++b) {
    int innermost = -1;
    for (int l = 0; l < loops; ++l) {
      if (forest.contains(l, b) != ((sets[l] & bit(b)) != 0))
        return fail(l, "contains(" + std::to_string(b) + ") disagrees with the blocks");
      if ((sets[l] & bit(b)) && (innermost < 0 || includes(sets[innermost], sets[l])))
        innermost = l;
    }
    if (forest.loop_of(b) != innermost)
      return testing::AssertionFailure()
             << "loop_of(" << b << ") = " << forest.loop_of(b) << " in " << chart.describe();
  }
  return testing::AssertionSuccess();
}

// On a chart whose blocks block 0 all reaches and that is reducible (every
// retreating edge of a search from block 0 goes to a dominator of its
// source): the natural loops by Boost's dominator tree, merged by header, with
// their back edges. Nothing for any other chart.
struct NaturalLoop {
  Blocks blocks = 0;
  std::vector<Edge> back_edges;
};

std::optional<std::map<int, NaturalLoop>> natural_loops(const Chart &chart) {
  const int n = chart.size();
  const BoostGraph g = chart.graph();
  using Vertex = boost::graph_traits<BoostGraph>::vertex_descriptor;
  const Vertex none = boost::graph_traits<BoostGraph>::null_vertex();
  std::vector<Vertex> idom(static_cast<size_t>(n), none);
  boost::lengauer_tarjan_dominator_tree(
      g, boost::vertex(0, g),
      boost::make_iterator_property_map(idom.begin(), boost::get(boost::vertex_index, g)));
  for (int b = 1; b < n; ++b)
    if (idom[b] == none)
      return std::nullopt;  // unreached
  auto dominates = [&](int d, int b) {
    for (Vertex v = static_cast<Vertex>(b); v != none; v = idom[v])
      if (static_cast<int>(v) == d)
        return true;
    return false;
  };

  // Retreating edges: to a block on the search path.
  std::vector<Edge> retreating;
  std::vector<std::pair<int, int>> path{{0, 0}};  // block, next successor to try
  Blocks seen = bit(0), on_path = bit(0);
  while (!path.empty()) {
    auto &[b, next] = path.back();
    if (next == n) {
      on_path &= ~bit(b);
      path.pop_back();
      continue;
    }
    const int t = next++;
    if (!chart.edge(b, t))
      continue;
    if (on_path & bit(t)) {
      retreating.push_back({b, t});
    } else if (!(seen & bit(t))) {
      seen |= bit(t);
      on_path |= bit(t);
      path.push_back({t, 0});
    }
  }

  std::map<int, NaturalLoop> loops;
  for (const Edge &e : retreating) {
    if (!dominates(e.to, e.from))
      return std::nullopt;  // irreducible
    NaturalLoop &loop = loops[e.to];
    loop.back_edges.push_back(e);
    loop.blocks |= bit(e.to);
    std::vector<int> work{e.from};
    while (!work.empty()) {
      const int b = work.back();
      work.pop_back();
      if (loop.blocks & bit(b))
        continue;
      loop.blocks |= bit(b);
      for (int p = 0; p < n; ++p)
        if (chart.predecessors(b) & bit(p))
          work.push_back(p);
    }
  }
  for (auto &[header, loop] : loops)
    std::sort(loop.back_edges.begin(), loop.back_edges.end());
  return loops;
}

// Checks one chart; true when it was reducible and so met the natural loops.
bool check_chart(const Lists &lists) {
  const Chart chart(lists);
  const LoopForest forest = LoopForest::of_lists(lists);
  EXPECT_TRUE(well_formed(chart, forest));
  const auto natural = natural_loops(chart);
  if (!natural)
    return false;
  std::map<int, NaturalLoop> found;
  for (int l = 0; l < forest.loop_count(); ++l) {
    EXPECT_TRUE(forest.is_reducible(l)) << "loop " << l << " of reducible " << chart.describe();
    found[forest.header(l)] = {blocks_of(forest, l), forest.back_edges(l)};
  }
  EXPECT_EQ(found.size(), natural->size()) << chart.describe();
  for (const auto &[header, loop] : *natural) {
    EXPECT_EQ(found[header].blocks, loop.blocks)
        << "header " << header << " of " << chart.describe();
    EXPECT_EQ(found[header].back_edges, loop.back_edges)
        << "header " << header << " of " << chart.describe();
  }
  return true;
}

TEST(LoopForest, EveryChartOfUpToFourBlocks) {
  int reducible = 0;
  for (int n = 1; n <= 4; ++n) {
    for (uint32_t mask = 0; mask < (1u << (n * n)); ++mask) {
      Lists lists(static_cast<size_t>(n));
      for (int b = 0; b < n; ++b)
        for (int t = 0; t < n; ++t)
          if (mask >> (b * n + t) & 1)
            lists[b].push_back(t);
      reducible += check_chart(lists);
      if (HasFailure())
        return;
    }
  }
  EXPECT_GT(reducible, 20000);
}

// Larger charts at random: about half a chain with a few extra edges (mostly
// reducible), half any edges; successor lists shuffled and padded with numbers
// to ignore (negative, past the end, repeated).
TEST(LoopForest, RandomChartsOfSixToEightBlocks) {
  std::mt19937 random(20240611);
  int reducible = 0, irreducible = 0;
  for (int round = 0; round < 4000; ++round) {
    const int n = 6 + round % 3;
    Lists lists(static_cast<size_t>(n));
    const bool chain = round % 2 == 0;
    const double density = chain ? 0.12 : 0.1 + 0.1 * (round / 2 % 3);
    for (int b = 0; b < n; ++b) {
      if (chain && b + 1 < n)
        lists[b].push_back(b + 1);
      for (int t = 0; t < n; ++t)
        if (std::bernoulli_distribution(density)(random))
          lists[b].push_back(t);
      if (std::bernoulli_distribution(0.2)(random))
        lists[b].push_back(std::uniform_int_distribution<int>(-3, 2 * n)(random));
      if (!lists[b].empty() && std::bernoulli_distribution(0.2)(random))
        lists[b].push_back(lists[b].front());
      std::shuffle(lists[b].begin(), lists[b].end(), random);
    }
    (check_chart(lists) ? reducible : irreducible)++;
    if (HasFailure())
      return;
  }
  EXPECT_GT(reducible, 800);
  EXPECT_GT(irreducible, 2000);
}

// A loop as the cases below state it, found by its header.
struct WantLoop {
  int header;
  std::vector<int> entries;
  std::vector<int> blocks;
  int depth;
  int parent_header;  // -1 outermost
  std::vector<Edge> back_edges;
  std::vector<Edge> exit_edges;
};

TEST(LoopForest, NamedShapes) {
  struct Case {
    const char *name;
    Lists successors;
    std::vector<WantLoop> want;
  };
  const Case cases[] = {
      {"no blocks", {}, {}},
      {"straight line", {{1}, {2}, {}}, {}},
      {"self-loop", {{1}, {1, 2}, {}}, {{1, {1}, {1}, 1, -1, {{1, 1}}, {{1, 2}}}}},
      {"nested loops",
       {{1}, {2}, {3}, {2, 4}, {1, 5}, {}},
       {{1, {1}, {1, 2, 3, 4}, 1, -1, {{4, 1}}, {{4, 5}}},
        {2, {2}, {2, 3}, 2, 1, {{3, 2}}, {{3, 4}}}}},
      {"loop with an early exit",
       {{1}, {2, 4}, {3, 4}, {1}, {}},
       {{1, {1}, {1, 2, 3}, 1, -1, {{3, 1}}, {{1, 4}, {2, 4}}}}},
      {"two-entry irreducible loop",
       {{1, 2}, {2, 3}, {1}, {}},
       {{1, {1, 2}, {1, 2}, 1, -1, {{1, 2}, {2, 1}}, {{1, 3}}}}},
      {"irreducible loop inside a reducible one",
       {{1}, {2, 3}, {3}, {2, 4}, {1, 5}, {}},
       {{1, {1}, {1, 2, 3, 4}, 1, -1, {{4, 1}}, {{4, 5}}},
        {2, {2, 3}, {2, 3}, 2, 1, {{2, 3}, {3, 2}}, {{3, 4}}}}},
      {"loop through block 0, numbers to ignore",
       {{-1, 1, 1, 7}, {0, 0, -5, 2}, {}},
       {{0, {0}, {0, 1}, 1, -1, {{1, 0}}, {{1, 2}}}}},
      {"unreached loop that no edge enters: its lowest block",
       {{}, {2}, {1}},
       {{1, {1}, {1, 2}, 1, -1, {{2, 1}}, {}}}},
      {"unreached loop entered from an unreached block",
       {{}, {2}, {1}, {2}},
       {{2, {2}, {1, 2}, 1, -1, {{1, 2}}, {}}}},
      {"an unreached block's edge makes another entry",
       {{1}, {2}, {1, 3}, {}, {2}},
       {{1, {1, 2}, {1, 2}, 1, -1, {{1, 2}, {2, 1}}, {{2, 3}}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const LoopForest forest = LoopForest::of_lists(c.successors);
    EXPECT_TRUE(well_formed(Chart(c.successors), forest));
    ASSERT_EQ(forest.loop_count(), static_cast<int>(c.want.size()));
    for (const WantLoop &want : c.want) {
      const int l = forest.loop_of(want.header);
      ASSERT_GE(l, 0);
      EXPECT_EQ(forest.header(l), want.header);
      EXPECT_EQ(forest.entries(l), want.entries);
      EXPECT_EQ(forest.is_reducible(l), want.entries.size() == 1);
      Blocks want_blocks = 0;
      for (int b : want.blocks)
        want_blocks |= bit(b);
      EXPECT_EQ(blocks_of(forest, l), want_blocks);
      EXPECT_EQ(forest.depth(l), want.depth);
      EXPECT_EQ(forest.parent(l) < 0 ? -1 : forest.header(forest.parent(l)), want.parent_header);
      EXPECT_EQ(forest.back_edges(l), want.back_edges);
      EXPECT_EQ(forest.exit_edges(l), want.exit_edges);
    }
  }
}

// A nest's loops are found by their numbers in a table when those lie close
// together, by search when other loops are numbered between them: a loop
// (A, with B inside) that leaves into a run of a hundred self-loops, its
// exit taken before or after B. Either way each loop's entries and exits
// are what the forest gives for that loop alone.
TEST(LoopForest, NestEdgesWhateverTheNumbering) {
  constexpr int self_loops = 100;
  bool by_table = false, by_search = false;
  for (const bool exit_first : {false, true}) {
    SCOPED_TRACE(exit_first ? "exit first" : "inner loop first");
    Lists lists(4 + self_loops);
    lists[0] = {1};
    lists[1] = exit_first ? std::vector<int>{4, 2} : std::vector<int>{2, 4};
    lists[2] = {2, 3};
    lists[3] = {1};
    for (int b = 4; b < 4 + self_loops; ++b)
      lists[b] = b + 1 < 4 + self_loops ? std::vector<int>{b, b + 1} : std::vector<int>{b};
    const LoopForest forest = LoopForest::of_lists(lists);
    ASSERT_EQ(forest.loop_count(), 2 + self_loops);
    for (const int root : forest.roots()) {
      const LoopForest::NestEdges nest = forest.nest_edges(root);
      (nest.place.empty() ? by_search : by_table) = true;
      for (size_t i = 0; i < nest.loops.size(); ++i) {
        const int l = nest.loops[i];
        ASSERT_EQ(nest.index(l), i) << "loop " << l;
        EXPECT_EQ(nest.entries[i], forest.entries(l)) << "loop " << l;
        EXPECT_EQ(nest.exits[i], forest.exit_edges(l)) << "loop " << l;
      }
    }
  }
  EXPECT_TRUE(by_table);
  EXPECT_TRUE(by_search);
}

// Nests as deep as half the chart: loop k runs from block k to block n-1-k.
// With an edge from block 0 into the innermost loop, every loop but the
// outermost is entered there too and is irreducible: the nest that costs
// quadratic time when each such edge is handed on from header to header.
TEST(LoopForest, DeepNests) {
  constexpr int n = 200000, half = n / 2;
  for (const bool entered_inside : {false, true}) {
    SCOPED_TRACE(entered_inside ? "entered inside" : "reducible");
    Lists lists(static_cast<size_t>(n));
    for (int b = 0; b + 1 < n; ++b)
      lists[b].push_back(b + 1);
    for (int k = 0; k < half; ++k)
      lists[n - 1 - k].push_back(k);
    if (entered_inside)
      lists[0].push_back(half);
    const LoopForest forest = LoopForest::of_lists(lists);

    ASSERT_EQ(forest.loop_count(), half);
    ASSERT_EQ(forest.roots().size(), 1u);
    EXPECT_EQ(forest.blocks(forest.roots()[0]).size(), static_cast<size_t>(n));
    int irreducible = 0;
    for (int l = 0; l < half; ++l) {
      ASSERT_EQ(forest.header(l), l);
      ASSERT_EQ(forest.depth(l), l + 1);
      ASSERT_EQ(forest.blocks(l).size(), static_cast<size_t>(n - 2 * l));
      irreducible += !forest.is_reducible(l);
    }
    EXPECT_EQ(irreducible, entered_inside ? half - 1 : 0);
    const int innermost = forest.loop_of(half);
    EXPECT_EQ(innermost, half - 1);
    const std::vector<int> want_entries =
        entered_inside ? std::vector<int>{half - 1, half} : std::vector<int>{half - 1};
    EXPECT_EQ(forest.entries(innermost), want_entries);
    EXPECT_EQ(forest.exit_edges(innermost), (std::vector<Edge>{{half, half + 1}}));

    // The whole nest at once: each loop k leaves by its last block's edge
    // to the next (the outermost by none) and, when entered inside, is
    // entered at its header and at block half.
    const LoopForest::NestEdges nest = forest.nest_edges(forest.roots()[0]);
    ASSERT_EQ(nest.loops.size(), static_cast<size_t>(half));
    for (int k = 0; k < half; ++k) {
      const size_t at = nest.index(k);
      const std::vector<Edge> want_exits =
          k == 0 ? std::vector<Edge>{} : std::vector<Edge>{{n - 1 - k, n - k}};
      ASSERT_EQ(nest.exits[at], want_exits) << k;
      const std::vector<int> entries =
          entered_inside && k > 0 && k < half - 1 ? std::vector<int>{k, half}
                                                  : std::vector<int>{k};
      ASSERT_EQ(nest.entries[at], k == half - 1 ? want_entries : entries) << k;
    }
  }
}

}  // namespace
