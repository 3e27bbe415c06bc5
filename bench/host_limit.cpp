// The least work that `vantro-sim loops` can do on the same input: load the ELF
// file and find its functions as vantro-sim does (discovery decodes each of
// them once, for its calls), then decode every function and run one
// strongly-connected-components pass over each chart; no module, no database,
// no painting. bench/host_run times the two side by side.
//
//   host_limit BINARY [--threads N]   an ELF file, decoded as vantro-sim does
//   host_limit --cycle|--chain BLOCKS the chart of `generate cycle|chain`,
//                                     built in memory
//
// Prints one line: functions, blocks, loops (components of more than one
// block, or of one block with an edge to itself) and seconds.
#include <algorithm>
#include <atomic>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/strong_components.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace {

using graph_t = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
using clock_type = std::chrono::steady_clock;

struct Tally {
  size_t functions = 0;
  size_t blocks = 0;
  size_t loops = 0;
};

// One component pass over a chart; successors outside it are ignored.
size_t count_loops(const std::vector<sim::FlowBlock> &blocks) {
  const int count = static_cast<int>(blocks.size());
  graph_t g(static_cast<size_t>(count));
  std::vector<char> self_edge(static_cast<size_t>(count), 0);
  for (int b = 0; b < count; ++b)
    for (int s : blocks[b].successors) {
      if (s < 0 || s >= count)
        continue;
      boost::add_edge(static_cast<size_t>(b), static_cast<size_t>(s), g);
      if (s == b)
        self_edge[b] = 1;
    }
  std::vector<int> component(static_cast<size_t>(count));
  const int components = count == 0 ? 0 : boost::strong_components(g, component.data());
  std::vector<int> size(static_cast<size_t>(components), 0);
  std::vector<char> looping(static_cast<size_t>(components), 0);
  for (int b = 0; b < count; ++b) {
    ++size[component[b]];
    looping[component[b]] |= self_edge[b];
  }
  size_t loops = 0;
  for (int c = 0; c < components; ++c)
    loops += size[c] > 1 || looping[c];
  return loops;
}

Tally survey_image(const sim::Image &image, int threads) {
  const std::vector<sim::ImageFunction> &functions = image.functions;
  std::atomic<size_t> next{0};
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  auto work = [&](Tally &tally) {
    for (size_t i = next++; i < functions.size(); i = next++) {
      const sim::FunctionFlow flow = sim::analyze_function(image, functions[i], true);
      ++tally.functions;
      tally.blocks += flow.blocks.size();
      tally.loops += count_loops(flow.blocks);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t)
    pool.emplace_back(work, std::ref(tallies[t]));
  work(tallies[0]);
  for (std::thread &t : pool)
    t.join();
  Tally total;
  for (const Tally &t : tallies) {
    total.functions += t.functions;
    total.blocks += t.blocks;
    total.loops += t.loops;
  }
  return total;
}

// The chart that `generate cycle|chain NAME 0 BLOCKS 4` gives.
Tally survey_generated(bool cycle, int count) {
  std::vector<sim::FlowBlock> blocks(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b) {
    blocks[b].start = 4u * static_cast<uint32_t>(b);
    blocks[b].end = blocks[b].start + 4;
    if (b + 1 < count)
      blocks[b].successors.push_back(b + 1);
    else if (cycle)
      blocks[b].successors.push_back(0);
  }
  return Tally{1, blocks.size(), count_loops(blocks)};
}

int usage() {
  std::fprintf(stderr,
               "usage: host_limit BINARY [--threads N]\n"
               "       host_limit --cycle|--chain BLOCKS\n");
  return 2;
}

bool parse_count(const char *text, int max, int &value) {
  char *end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > max)
    return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string binary, shape;
  int threads = 1, blocks = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      if (!parse_count(argv[++i], 256, threads)) {
        std::fprintf(stderr, "host_limit: --threads %s: not a count from 1 to 256\n", argv[i]);
        return 2;
      }
    } else if ((arg == "--cycle" || arg == "--chain") && i + 1 < argc) {
      shape = arg.substr(2);
      if (!parse_count(argv[++i], 1 << 24, blocks)) {
        std::fprintf(stderr, "host_limit: %s %s: not a block count\n", arg.c_str(), argv[i]);
        return 2;
      }
    } else if (arg.rfind("--", 0) == 0 || !binary.empty()) {
      return usage();
    } else {
      binary = arg;
    }
  }
  if (binary.empty() == shape.empty())
    return usage();

  const clock_type::time_point start = clock_type::now();
  Tally tally;
  if (!shape.empty()) {
    tally = survey_generated(shape == "cycle", blocks);
  } else {
    try {
      sim::Image image = sim::load_elf(binary);
      sim::discover_functions(image);
      tally = survey_image(image, threads);
    } catch (const sim::load_error &e) {
      std::fprintf(stderr, "host_limit: %s\n", e.what());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("functions %zu blocks %zu loops %zu threads %d seconds %.3f\n", tally.functions,
              tally.blocks, tally.loops, threads, seconds);
  return 0;
}
