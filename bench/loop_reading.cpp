// Times the survey's reading of one function's loops, apart from finding the
// functions: the loop nest of its chart (forest, heads), then every loop of
// the nest with what it does (LoopNest::nest), as `loops` reads them.
//   loop_reading BINARY FUNCTION|--every K [--runs N] [--shape]
// (--every K: every K-th function of the binary) prints "functions F loops L
// exits E nest S s traits T s" with the median of N runs of each part, and a checksum of what was read, so that two builds can be seen
// to read the same; --shape first prints each loop's depth, blocks, entries,
// back edges and exits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loop_nest.hpp"
#include "program.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// What the views print of a loop, folded into one number.
size_t checksum(const std::vector<sim::view::LoopFacts> &nest) {
  std::hash<std::string> text;
  size_t sum = 0;
  const auto mix = [&sum](size_t v) { sum = sum * 1000003u ^ v; };
  for (const sim::view::LoopFacts &f : nest) {
    mix(static_cast<size_t>(f.loop));
    mix(f.exits.size());
    for (const sim::view::LoopExit &e : f.exits)
      mix(static_cast<size_t>(e.from) << 20 ^ static_cast<size_t>(e.to));
    const sim::analysis::LoopTraits &t = f.traits;
    for (uint32_t c : t.exit_condition)
      mix(text(t.conditions[c]));
    for (const std::string &s : t.calls)
      mix(text(s));
    for (const std::string &s : t.tags)
      mix(text(s));
    for (const sim::analysis::MemoryWalk &w : t.walks)
      mix(text(w.operand) ^ static_cast<size_t>(w.stride));
    mix(t.trip_count ? *t.trip_count : 7);
    mix(static_cast<size_t>(t.flattening * 1000));
  }
  return sum;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: loop_reading BINARY FUNCTION|--every K [--runs N] [--shape]\n");
    return 2;
  }
  int runs = 5;
  size_t every = 0;
  bool shape = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc)
      every = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    else if (std::strcmp(argv[i], "--shape") == 0)
      shape = true;
  }
  std::string error;
  std::unique_ptr<sim::app::Program> program = sim::app::Program::open(argv[1], error);
  if (!program) {
    std::fprintf(stderr, "loop_reading: %s\n", error.c_str());
    return 1;
  }
  sim::Database &db = program->db();
  std::vector<const sim::Function *> chosen;
  if (every > 0) {
    for (size_t i = 0; i < db.functions().size(); i += every)
      chosen.push_back(&db.functions()[i]);
  } else {
    const std::optional<ea_t> at = program->resolve(argv[2], error);
    const sim::Function *fn = at ? db.function_at(*at) : nullptr;
    if (fn == nullptr) {
      std::fprintf(stderr, "loop_reading: %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    chosen.push_back(fn);
  }
  std::vector<std::vector<sim::BlockSpec>> charts;
  for (const sim::Function *fn : chosen) {
    db.function_at(fn->start);
    charts.push_back(db.chart_of(*fn, FC_NOEXT));
  }
  if (shape)
    for (const std::vector<sim::BlockSpec> &chart : charts) {
      const sim::view::LoopNest nest(db, chart);
      const sim::analysis::LoopForest &forest = nest.forest();
      for (int l = 0; l < forest.loop_count(); ++l)
        std::printf("loop %d depth %d blocks %zu entries %zu back %zu exits %zu\n", l,
                    forest.depth(l), forest.blocks(l).size(), forest.entries(l).size(),
                    forest.back_edges(l).size(), forest.exit_edges(l).size());
    }
  std::vector<double> nest_times, traits_times;
  size_t loops = 0, exits = 0, sum = 0;
  for (int run = 0; run < runs; ++run) {
    double nest_time = 0, traits_time = 0;
    loops = exits = sum = 0;
    for (const std::vector<sim::BlockSpec> &chart : charts) {
      clock_type::time_point start = clock_type::now();
      const sim::view::LoopNest nest(db, chart, program->instructions());
      nest_time += seconds_since(start);
      start = clock_type::now();
      std::vector<std::vector<sim::view::LoopFacts>> nests;
      for (const int root : nest.forest().roots())
        nests.push_back(nest.nest(root));
      traits_time += seconds_since(start);
      for (const std::vector<sim::view::LoopFacts> &all : nests) {
        loops += all.size();
        for (const sim::view::LoopFacts &f : all)
          exits += f.exits.size();
        sum = sum * 31 + checksum(all);
      }
    }
    nest_times.push_back(nest_time);
    traits_times.push_back(traits_time);
  }
  std::printf("functions %zu loops %zu exits %zu nest %.4f s traits %.4f s checksum %016zx\n",
              charts.size(), loops, exits, median(nest_times), median(traits_times), sum);
  return 0;
}
