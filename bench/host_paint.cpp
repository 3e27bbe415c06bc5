// The host's share of painting and erasing a loop: the calls that the
// module's painter makes for each instruction of a loop of BLOCKS blocks of
// 4 bytes (the chart of `generate cycle`), straight into the kernel as a
// command that keeps no trace lines runs it:
//   paint: set_item_color, redraw_item, nextthat to the next head
//   erase: set_item_color back to the default, redraw_item
//
//   host_paint BLOCKS [REPETITIONS]
//
// Prints "instructions N paint_ns P erase_ns E", each the fastest run per
// instruction.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture.hpp"
#include "kernel.hpp"

namespace {

bool is_code_head(flags_t flags, void * /*ud*/) { return (flags & MS_CLASS) == FF_CODE; }

}  // namespace

int main(int argc, char **argv) {
  const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  const long repetitions = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5;
  if (argc < 2 || argc > 3 || blocks < 1 || blocks > (1 << 20) || repetitions < 1) {
    std::fprintf(stderr, "usage: host_paint BLOCKS [REPETITIONS]\n");
    return 2;
  }
  constexpr ea_t start = 0x1000;
  const std::string text = "generate cycle f " + std::to_string(start) + " " +
                           std::to_string(blocks) + " 4\n";
  std::string error;
  std::optional<sim::app::Fixture> fixture = sim::app::parse_fixture("cycle.fix", text, error);
  sim::Database db;
  if (!fixture || !sim::app::build_fixture("cycle.fix", *fixture, db, error)) {
    std::fprintf(stderr, "host_paint: %s\n", error.c_str());
    return 1;
  }
  sim::Kernel kernel(db);
  kernel.trace().recording = false;
  const ea_t end = start + 4 * static_cast<ea_t>(blocks);

  using clock_type = std::chrono::steady_clock;
  const auto per_item = [&](clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count() / static_cast<double>(blocks);
  };
  double paint = 1e30, erase = 1e30;
  for (long r = 0; r < repetitions; ++r) {
    const clock_type::time_point before = clock_type::now();
    // Block by block, as the painter walks them: each block is one item here.
    for (ea_t block = start; block < end; block += 4)
      for (ea_t ea = block; ea < block + 4;) {
        kernel.set_item_color(ea, 0xC0FFFF);
        kernel.redraw_item(ea);
        const ea_t next = kernel.nextthat(ea, block + 4, is_code_head, nullptr);
        if (next <= ea)
          break;
        ea = next;
      }
    const clock_type::time_point between = clock_type::now();
    for (ea_t ea = start; ea < end; ea += 4) {
      kernel.set_item_color(ea, DEFAULT_COLOR);
      kernel.redraw_item(ea);
    }
    const clock_type::time_point after = clock_type::now();
    kernel.redraws.clear();
    paint = std::min(paint, per_item(before, between));
    erase = std::min(erase, per_item(between, after));
  }
  std::printf("instructions %ld paint_ns %.1f erase_ns %.1f\n", blocks, paint, erase);
  return db.colored_count() == 0 ? 0 : 1;
}
