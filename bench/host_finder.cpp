// The module's own share of a cursor move into a generated cycle: find_loop
// alone on the chart of `generate cycle NAME START BLOCKS 4`, over plain
// malloc, and the release of its result, which the module does when the loop
// is erased. bench/host_run subtracts them from the whole moves to get the
// host's time per painted and per erased instruction.
//
//   host_finder BLOCKS [REPETITIONS]
//
// Prints "blocks N loop L find_loop S release S", each S the fastest run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "loop_finder.hpp"

// The graph model's destructors run the host's heap check; this program has none.
extern "C" int vantro_checkmem(const char *, int) { return 0; }

int main(int argc, char **argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  const long repetitions = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5;
  if (argc < 2 || argc > 3 || count < 1 || count > (1 << 24) || repetitions < 1) {
    std::fprintf(stderr, "usage: host_finder BLOCKS [REPETITIONS]\n");
    return 2;
  }
  constexpr ea_t start = 0x100000, size = 4;
  flow_chart_t fc;
  fc.blocks.resize(static_cast<size_t>(count));
  for (long b = 0; b < count; ++b) {
    fc.blocks[b].start = start + size * static_cast<ea_t>(b);
    fc.blocks[b].end = fc.blocks[b].start + size;
    fc.blocks[b].successors.push_back(b + 1 < count ? static_cast<int>(b + 1) : 0);
  }
  using clock_type = std::chrono::steady_clock;
  const auto seconds = [](clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  double find = 1e30, release = 1e30;
  size_t loop = 0;
  for (long r = 0; r < repetitions; ++r) {
    const clock_type::time_point before = clock_type::now();
    auto found = std::make_unique<intset_t>(find_loop(fc, start + size * static_cast<ea_t>(count / 2)));
    const clock_type::time_point between = clock_type::now();
    loop = found->size();
    found.reset();
    const clock_type::time_point after = clock_type::now();
    find = std::min(find, seconds(before, between));
    release = std::min(release, seconds(between, after));
  }
  std::printf("blocks %ld loop %zu find_loop %.6f release %.6f\n", count, loop, find, release);
  return 0;
}
