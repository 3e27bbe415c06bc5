#include "loop_forest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dominator_tree.hpp>
#include <boost/graph/strong_components.hpp>
#include <functional>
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
using BlockSet = std::set<int>;
using BoostGraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;

// A chart's successor lists with the numbers the forest must ignore dropped.
struct Chart {
  explicit Chart(const Lists &lists) : successors(lists.size()) {
    const int n = size();
    for (int b = 0; b < n; ++b)
      for (int t : lists[b])
        if (t >= 0 && t < n &&
            std::find(successors[b].begin(), successors[b].end(), t) == successors[b].end())
          successors[b].push_back(t);
  }

  int size() const { return static_cast<int>(successors.size()); }
  bool edge(int from, int to) const {
    return std::find(successors[from].begin(), successors[from].end(), to) !=
           successors[from].end();
  }
  BoostGraph graph() const {
    BoostGraph g(successors.size());
    for (int b = 0; b < size(); ++b)
      for (int t : successors[b])
        boost::add_edge(b, t, g);
    return g;
  }

  Lists successors;
};

std::string describe(const Chart &chart) {
  std::ostringstream out;
  for (int b = 0; b < chart.size(); ++b) {
    out << b << ":{";
    for (size_t i = 0; i < chart.successors[b].size(); ++i)
      out << (i ? "," : "") << chart.successors[b][i];
    out << "} ";
  }
  return out.str();
}

BlockSet blocks_of(const LoopForest &forest, int loop) {
  return BlockSet(forest.blocks(loop).begin(), forest.blocks(loop).end());
}

// The components with a cycle of the chart's blocks in `within`, by Boost.
std::set<BlockSet> cyclic_components(const Chart &chart, const BlockSet &within) {
  const std::vector<int> blocks(within.begin(), within.end());
  std::map<int, int> local;
  for (size_t i = 0; i < blocks.size(); ++i)
    local[blocks[i]] = static_cast<int>(i);
  BoostGraph g(blocks.size());
  for (int b : blocks)
    for (int t : chart.successors[b])
      if (local.count(t))
        boost::add_edge(local[b], local[t], g);
  std::vector<int> component(blocks.size());
  const int count = boost::strong_components(
      g, boost::make_iterator_property_map(component.begin(), boost::get(boost::vertex_index, g)));
  std::vector<BlockSet> sets(static_cast<size_t>(count));
  for (size_t i = 0; i < blocks.size(); ++i)
    sets[component[i]].insert(blocks[i]);
  std::set<BlockSet> cyclic;
  for (const BlockSet &s : sets)
    if (s.size() > 1 || chart.edge(*s.begin(), *s.begin()))
      cyclic.insert(s);
  return cyclic;
}

bool strongly_connected(const Chart &chart, const BlockSet &set) {
  return cyclic_components(chart, set) == std::set<BlockSet>{set};
}

// What the forest promises on every chart, worked out from the chart alone.
testing::AssertionResult well_formed(const Chart &chart, const LoopForest &forest) {
  const int n = chart.size();
  const int loops = forest.loop_count();
  std::vector<BlockSet> sets;
  for (int l = 0; l < loops; ++l)
    sets.push_back(blocks_of(forest, l));
  auto fail = [&](int l, const std::string &what) {
    return testing::AssertionFailure() << "loop " << l << " (header " << forest.header(l)
                                       << "): " << what << " in " << describe(chart);
  };

  std::set<BlockSet> outermost;
  std::vector<int> roots;
  for (int l = 0; l < loops; ++l) {
    const BlockSet &set = sets[l];
    if (forest.blocks(l).size() != set.size())
      return fail(l, "a block listed twice");
    if (!strongly_connected(chart, set))
      return fail(l, "blocks not strongly connected");
    if (!set.count(forest.header(l)))
      return fail(l, "header outside the loop");

    // The parent is the smallest loop strictly around this one, and loops
    // either nest or are disjoint.
    int smallest_around = -1;
    for (int m = 0; m < loops; ++m) {
      if (m == l)
        continue;
      const bool inside = std::includes(sets[m].begin(), sets[m].end(), set.begin(), set.end());
      const bool around = std::includes(set.begin(), set.end(), sets[m].begin(), sets[m].end());
      if (inside && around)
        return fail(l, "the same blocks as loop " + std::to_string(m));
      BlockSet common;
      std::set_intersection(set.begin(), set.end(), sets[m].begin(), sets[m].end(),
                            std::inserter(common, common.end()));
      if (!inside && !around && !common.empty())
        return fail(l, "overlaps loop " + std::to_string(m) + " without nesting");
      if (inside && (smallest_around < 0 || sets[m].size() < sets[smallest_around].size()))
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
    std::set<BlockSet> child_sets;
    for (int m = 0; m < loops; ++m)
      if (forest.parent(m) == l) {
        children.push_back(m);
        child_sets.insert(sets[m]);
      }
    if (std::vector<int>(forest.children(l).begin(), forest.children(l).end()) != children)
      return fail(l, "children listed wrongly");
    BlockSet without_header = set;
    without_header.erase(forest.header(l));
    if (child_sets != cyclic_components(chart, without_header))
      return fail(l, "children are not the components without the header");

    std::vector<int> entries;
    for (int b : set) {
      bool from_outside = b == 0;
      for (int p = 0; p < n; ++p)
        from_outside |= chart.edge(p, b) && !set.count(p);
      if (from_outside)
        entries.push_back(b);
    }
    if (entries.empty())
      entries.push_back(*set.begin());
    if (forest.entries(l) != entries)
      return fail(l, "wrong entries");
    if (!std::count(entries.begin(), entries.end(), forest.header(l)))
      return fail(l, "header is no entry");
    if (forest.is_reducible(l) != (entries.size() == 1))
      return fail(l, "reducible flag disagrees with the entries");

    std::vector<Edge> back, exits;
    for (int b : set)
      for (int t = 0; t < n; ++t)
        if (chart.edge(b, t)) {
          if (std::count(entries.begin(), entries.end(), t))
            back.push_back({b, t});
          if (!set.count(t))
            exits.push_back({b, t});
        }
    if (forest.back_edges(l) != back)
      return fail(l, "wrong back edges");
    if (forest.exit_edges(l) != exits)
      return fail(l, "wrong exit edges");
  }
  if (std::vector<int>(forest.roots().begin(), forest.roots().end()) != roots)
    return testing::AssertionFailure() << "roots listed wrongly in " << describe(chart);
  if (outermost != cyclic_components(chart, [n] {
        BlockSet all;
        for (int b = 0; b < n; ++b)
          all.insert(b);
        return all;
      }()))
    return testing::AssertionFailure()
           << "outermost loops are not the strong components in " << describe(chart);

  for (int b = 0; b < n; ++b) {
    int innermost = -1;
    for (int l = 0; l < loops; ++l) {
      if (forest.contains(l, b) != (sets[l].count(b) == 1))
        return fail(l, "contains(" + std::to_string(b) + ") disagrees with the blocks");
      if (sets[l].count(b) && (innermost < 0 || sets[l].size() < sets[innermost].size()))
        innermost = l;
    }
    if (forest.loop_of(b) != innermost)
      return testing::AssertionFailure()
             << "loop_of(" << b << ") = " << forest.loop_of(b) << " in " << describe(chart);
  }
  return testing::AssertionSuccess();
}

// On a chart whose blocks block 0 all reaches and that is reducible (every
// retreating edge of a search from block 0 goes to a dominator of its
// source): the natural loops by Boost's dominator tree, merged by header, with
// their back edges. Nothing for any other chart.
struct NaturalLoop {
  BlockSet blocks;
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

  std::vector<int> state(static_cast<size_t>(n), 0);  // 0 new, 1 on the path, 2 done
  std::vector<Edge> retreating;
  std::function<void(int)> search = [&](int b) {
    state[b] = 1;
    for (int t : chart.successors[b]) {
      if (state[t] == 1)
        retreating.push_back({b, t});
      else if (state[t] == 0)
        search(t);
    }
    state[b] = 2;
  };
  search(0);

  std::map<int, NaturalLoop> loops;
  for (const Edge &e : retreating) {
    if (!dominates(e.to, e.from))
      return std::nullopt;  // irreducible
    NaturalLoop &loop = loops[e.to];
    loop.back_edges.push_back(e);
    loop.blocks.insert(e.to);
    std::vector<int> work{e.from};
    while (!work.empty()) {
      const int b = work.back();
      work.pop_back();
      if (!loop.blocks.insert(b).second)
        continue;
      for (int p = 0; p < n; ++p)
        if (chart.edge(p, b))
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
    EXPECT_TRUE(forest.is_reducible(l)) << "loop " << l << " of reducible " << describe(chart);
    found[forest.header(l)] = {blocks_of(forest, l), forest.back_edges(l)};
  }
  EXPECT_EQ(found.size(), natural->size()) << describe(chart);
  for (const auto &[header, loop] : *natural) {
    EXPECT_EQ(found[header].blocks, loop.blocks) << "header " << header << " of " << describe(chart);
    EXPECT_EQ(found[header].back_edges, loop.back_edges)
        << "header " << header << " of " << describe(chart);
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
      EXPECT_EQ(blocks_of(forest, l), BlockSet(want.blocks.begin(), want.blocks.end()));
      EXPECT_EQ(forest.depth(l), want.depth);
      EXPECT_EQ(forest.parent(l) < 0 ? -1 : forest.header(forest.parent(l)), want.parent_header);
      EXPECT_EQ(forest.back_edges(l), want.back_edges);
      EXPECT_EQ(forest.exit_edges(l), want.exit_edges);
    }
  }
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
  }
}

}  // namespace
