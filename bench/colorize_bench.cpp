// find_loop on synthetic charts of 1k to 1M blocks, beside
//   limit:  the fastest search these charts allow: byte marks over a CSR
//           successor array built beforehand, and a backward search over CSR
//           predecessors of the blocks reached forward only;
//   boost:  what a user would reach for instead: strong_components over the
//           whole chart, the graph built from the chart on every call;
//   plain:  the algorithm read plainly: ordered-set visited sets, predecessor
//           lists grown by appending, explicit stacks;
//   steps:  find_loop put together from the module's own public steps;
//   forest: the whole loop-nesting forest of sim/analysis, irreducible loops
//           and all, then the outermost loop around the cursor.
// Every variant returns the same intset_t; the charts are checked to give the
// same answer in every variant before anything is timed.
//
// Shapes, each a chain of blocks plus 0.6 extra edges per block, three quarters
// of them back edges:
//   giant: back edges to any earlier block, forward edges anywhere: one loop
//          holds nearly every block;
//   small: edges span at most 24 blocks and back edges stay in their window of
//          24: thousands of small loops; the component is small, the reachable
//          set is not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/strong_components.hpp>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "counting_heap.hpp"
#include "loop_finder.hpp"
#include "loop_forest.hpp"

namespace {

enum class Shape { giant, small };

constexpr int WINDOW = 24;
constexpr ea_t BASE = 0x1000;
constexpr ea_t BLOCK_BYTES = 16;

const char *shape_name(Shape shape) { return shape == Shape::giant ? "giant" : "small"; }

// The compressed successor array of the limit, built before timing.
struct Csr {
  std::vector<int> first;  // first[b] .. first[b + 1] index into targets
  std::vector<int> targets;
};

struct Chart {
  std::unique_ptr<flow_chart_t> fc;
  Csr csr;
  ea_t cursor = 0;
  size_t chart_bytes = 0;  // blocks storage plus successor lists
  size_t loop_blocks = 0;
};

std::unique_ptr<Chart> make_chart(Shape shape, int count) {
  std::mt19937_64 random(0x5eed0000u + static_cast<unsigned>(count) * 2 + (shape == Shape::small));
  std::vector<std::vector<int>> successors(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b) {
    if (b + 1 < count)
      successors[b].push_back(b + 1);
    if (std::uniform_real_distribution<double>(0, 1)(random) >= 0.6)
      continue;
    const bool back = std::uniform_int_distribution<int>(0, 3)(random) != 0;
    int low = 0, high = 0;
    if (back) {
      low = shape == Shape::giant ? 0 : b - b % WINDOW;
      high = b;
    } else {
      low = b + 1;
      high = shape == Shape::giant ? count - 1 : std::min(count - 1, b + WINDOW);
    }
    if (low > high)
      continue;
    successors[b].push_back(std::uniform_int_distribution<int>(low, high)(random));
  }

  auto chart = std::make_unique<Chart>();
  const bench::HeapProbe probe;
  chart->fc = std::make_unique<flow_chart_t>();
  blocks_t &blocks = chart->fc->blocks;
  blocks.reserve(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b) {
    blocks.emplace_back();
    blocks.back().start = BASE + BLOCK_BYTES * static_cast<ea_t>(b);
    blocks.back().end = blocks.back().start + BLOCK_BYTES;
    blocks.back().successors.assign(successors[b].begin(), successors[b].end());
  }
  chart->chart_bytes = probe.live_extra_bytes();

  chart->csr.first.push_back(0);
  for (const auto &list : successors) {
    chart->csr.targets.insert(chart->csr.targets.end(), list.begin(), list.end());
    chart->csr.first.push_back(static_cast<int>(chart->csr.targets.size()));
  }

  // The cursor: in the middle, and for the small loops on the target of the
  // first back edge at or after the middle.
  int cursor = count / 2;
  if (shape == Shape::small) {
    for (int b = count / 2; b < count; ++b) {
      const auto &list = successors[b];
      auto back = std::find_if(list.begin(), list.end(), [b](int t) { return t <= b; });
      if (back != list.end()) {
        cursor = *back;
        break;
      }
    }
  }
  chart->cursor = BASE + BLOCK_BYTES * static_cast<ea_t>(cursor) + 4;
  return chart;
}

int cursor_block_of(const flow_chart_t &fc, ea_t ea) {
  const int count = static_cast<int>(fc.blocks.size());
  for (int i = 0; i < count; ++i)
    if (fc.blocks[i].contains(ea))
      return i;
  return -1;
}

bool has_self_edge(const flow_chart_t &fc, int b) {
  const auto &list = fc.blocks[b].successors;
  return std::find(list.begin(), list.end(), b) != list.end();
}

intset_t limit_loop(const Csr &csr, const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int cursor = cursor_block_of(fc, ea);
  if (cursor < 0)
    return loop;
  const int count = static_cast<int>(fc.blocks.size());
  constexpr unsigned char FORWARD = 1, BACKWARD = 2;
  std::vector<unsigned char> marks(static_cast<size_t>(count), 0);
  {
    // Depth first, marked when taken, each list in order: a chain is walked
    // in address order.
    std::vector<int> stack{cursor};
    while (!stack.empty()) {
      const int b = stack.back();
      stack.pop_back();
      if (marks[b])
        continue;
      marks[b] = FORWARD;
      for (int i = csr.first[b + 1]; i-- > csr.first[b];)
        if (!marks[csr.targets[i]])
          stack.push_back(csr.targets[i]);
    }

    std::vector<int> first(static_cast<size_t>(count) + 1, 0);
    for (int b = 0; b < count; ++b)
      if (marks[b])
        for (int i = csr.first[b]; i < csr.first[b + 1]; ++i)
          ++first[csr.targets[i]];
    int total = 0;
    for (int t = 0; t < count; ++t)
      first[t] = total += first[t];
    first[count] = total;
    std::vector<int> sources(static_cast<size_t>(total));
    for (int b = count - 1; b >= 0; --b)
      if (marks[b])
        for (int i = csr.first[b]; i < csr.first[b + 1]; ++i)
          sources[--first[csr.targets[i]]] = b;

    stack.push_back(cursor);
    while (!stack.empty()) {
      const int b = stack.back();
      stack.pop_back();
      if (marks[b] & BACKWARD)
        continue;
      marks[b] |= BACKWARD;
      for (int i = first[b]; i < first[b + 1]; ++i)
        if (!(marks[sources[i]] & BACKWARD))
          stack.push_back(sources[i]);
    }
  }
  for (int b = 0; b < count; ++b)
    if (marks[b] & BACKWARD)
      loop.emplace_hint(loop.end(), b);
  if (loop.size() == 1 && !has_self_edge(fc, cursor))
    loop.clear();
  return loop;
}

intset_t boost_loop(const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int cursor = cursor_block_of(fc, ea);
  if (cursor < 0)
    return loop;
  using graph_t = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
  const int count = static_cast<int>(fc.blocks.size());
  graph_t g(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b)
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < count)
        boost::add_edge(static_cast<size_t>(b), static_cast<size_t>(t), g);
  std::vector<int> component(static_cast<size_t>(count));
  boost::strong_components(
      g, boost::make_iterator_property_map(component.begin(), boost::get(boost::vertex_index, g)));
  for (int b = 0; b < count; ++b)
    if (component[b] == component[cursor])
      loop.emplace_hint(loop.end(), b);
  if (loop.size() == 1 && !has_self_edge(fc, cursor))
    loop.clear();
  return loop;
}

template <class Next>
void plain_collect(int start, intset_t &visited, Next next) {
  std::vector<int> stack{start};
  while (!stack.empty()) {
    const int b = stack.back();
    stack.pop_back();
    if (!visited.insert(b).second)
      continue;
    next(b, stack);
  }
}

intset_t plain_loop(const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int cursor = cursor_block_of(fc, ea);
  if (cursor < 0)
    return loop;
  const int count = static_cast<int>(fc.blocks.size());
  intset_t reachable;
  plain_collect(cursor, reachable, [&](int b, std::vector<int> &stack) {
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < count)
        stack.push_back(t);
  });
  preds_t preds(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b)
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < count)
        preds[t].push_back(b);
  intset_t reaching;
  plain_collect(cursor, reaching, [&](int b, std::vector<int> &stack) {
    stack.insert(stack.end(), preds[b].begin(), preds[b].end());
  });
  std::set_intersection(reachable.begin(), reachable.end(), reaching.begin(), reaching.end(),
                        std::inserter(loop, loop.end()));
  if (loop.size() == 1 && !has_self_edge(fc, cursor))
    loop.clear();
  return loop;
}

intset_t steps_loop(const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int cursor = cursor_block_of(fc, ea);
  if (cursor < 0)
    return loop;
  intset_t reachable;
  collect_reachable(fc, cursor, reachable);
  intset_t reaching;
  {
    preds_t preds;
    build_predecessors(fc, preds);
    collect_reaching(preds, cursor, reaching);
  }
  std::set_intersection(reachable.begin(), reachable.end(), reaching.begin(), reaching.end(),
                        std::inserter(loop, loop.end()));
  if (loop.size() == 1 && !has_self_edge(fc, cursor))
    loop.clear();
  return loop;
}

intset_t forest_loop(const flow_chart_t &fc, ea_t ea) {
  intset_t loop;
  const int cursor = cursor_block_of(fc, ea);
  if (cursor < 0)
    return loop;
  const auto forest = sim::analysis::LoopForest::of_blocks(fc.blocks);
  int outermost = forest.loop_of(cursor);
  if (outermost < 0)
    return loop;
  while (forest.parent(outermost) >= 0)
    outermost = forest.parent(outermost);
  for (int b = 0; b < forest.block_count(); ++b)
    if (forest.contains(outermost, b))
      loop.emplace_hint(loop.end(), b);
  return loop;
}

enum class Variant { find_loop, limit, boost, plain, steps, forest };

const char *variant_name(Variant v) {
  switch (v) {
    case Variant::find_loop:
      return "find_loop";
    case Variant::limit:
      return "limit";
    case Variant::boost:
      return "boost";
    case Variant::plain:
      return "plain";
    case Variant::steps:
      return "steps";
    case Variant::forest:
      return "forest";
  }
  return "?";
}

intset_t run(Variant v, const Chart &chart) {
  switch (v) {
    case Variant::find_loop:
      return find_loop(*chart.fc, chart.cursor);
    case Variant::limit:
      return limit_loop(chart.csr, *chart.fc, chart.cursor);
    case Variant::boost:
      return boost_loop(*chart.fc, chart.cursor);
    case Variant::plain:
      return plain_loop(*chart.fc, chart.cursor);
    case Variant::steps:
      return steps_loop(*chart.fc, chart.cursor);
    case Variant::forest:
      return forest_loop(*chart.fc, chart.cursor);
  }
  return {};
}

const Variant all_variants[] = {Variant::find_loop, Variant::limit, Variant::boost,
                                Variant::plain,     Variant::steps, Variant::forest};

// Charts are built on first use and kept: the big ones take a while.
const Chart &chart_for(Shape shape, int count) {
  static std::map<std::pair<Shape, int>, std::unique_ptr<Chart>> charts;
  auto &slot = charts[{shape, count}];
  if (!slot) {
    slot = make_chart(shape, count);
    const intset_t want = find_loop(*slot->fc, slot->cursor);
    for (Variant v : all_variants) {
      if (run(v, *slot) != want) {
        std::fprintf(stderr, "colorize_bench: %s on %s/%d disagrees with find_loop\n",
                     variant_name(v), shape_name(shape), count);
        std::exit(2);
      }
    }
    slot->loop_blocks = want.size();
  }
  return *slot;
}

void bench_variant(benchmark::State &state, Shape shape, int count, Variant v) {
  const Chart &chart = chart_for(shape, count);
  size_t allocations = 0, peak = 0;
  {
    const bench::HeapProbe probe;
    benchmark::DoNotOptimize(run(v, chart));
    allocations = probe.allocations();
    peak = probe.peak_extra_bytes();
  }
  for (auto _ : state) {
    intset_t loop = run(v, chart);
    benchmark::DoNotOptimize(loop);
  }
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["chart_bytes"] = static_cast<double>(chart.chart_bytes);
  state.counters["loop_blocks"] = static_cast<double>(chart.loop_blocks);
  state.counters["edges"] = static_cast<double>(chart.csr.targets.size());
}

}  // namespace

int main(int argc, char **argv) {
  for (Shape shape : {Shape::giant, Shape::small})
    for (int count : {1000, 5000, 10000, 100000, 1000000})
      for (Variant v : all_variants) {
        const std::string name =
            std::string(shape_name(shape)) + "/" + std::to_string(count) + "/" + variant_name(v);
        benchmark::RegisterBenchmark(name.c_str(), bench_variant, shape, count, v)
            ->Unit(benchmark::kMicrosecond);
      }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
