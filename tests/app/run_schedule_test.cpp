// The schedule of the workers' runs: every function in exactly one run, the
// runs in the functions' order and each handed out once; a function large
// against the rest goes alone and first, costliest first, and the others keep
// their runs of neighbours in order.
#include "run_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace sim::app {
namespace {

using Runs = std::vector<std::pair<size_t, size_t>>;

// Functions side by side, of these sizes in bytes.
struct Functions {
  explicit Functions(const std::vector<uint32_t> &sizes) {
    ea_t at = 0x10000;
    for (uint32_t size : sizes) {
      all.push_back(Function{at, at + size, "f" + std::to_string(all.size()), {}});
      at += size;
    }
    for (const Function &fn : all)
      fns.push_back(&fn);
  }
  std::deque<Function> all;
  std::vector<const Function *> fns;
};

std::vector<uint32_t> sizes(size_t count, uint32_t bytes,
                            std::vector<std::pair<size_t, uint32_t>> large = {}) {
  std::vector<uint32_t> all(count, bytes);
  for (const auto &[at, size] : large)
    all[at] = size;
  return all;
}

// Runs of `length` from first to end, the last one shorter.
Runs every(size_t first, size_t end, size_t length) {
  Runs runs;
  for (size_t at = first; at < end; at += length)
    runs.emplace_back(at, std::min(end, at + length));
  return runs;
}

Runs joined(std::vector<Runs> parts) {
  Runs all;
  for (const Runs &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<size_t> in_order(size_t count, std::vector<size_t> first = {}) {
  std::vector<size_t> order = first;
  for (size_t k = 0; k < count; ++k)
    if (std::find(first.begin(), first.end(), k) == first.end())
      order.push_back(k);
  return order;
}

TEST(RunSchedule, LargeFunctionsAloneAndFirstTheRestInRunsOfNeighbours) {
  struct Case {
    const char *name;
    std::vector<uint32_t> sizes;
    unsigned workers;
    Runs runs;
    std::vector<size_t> order;
  };
  const Case cases[] = {
      {"few small functions: one a run, in order", sizes(8, 64), 4, every(0, 8, 1), in_order(8)},
      {"sixteen runs a worker, of neighbours", sizes(64, 64), 2, every(0, 64, 2), in_order(32)},
      {"the largest last goes alone and first", sizes(32, 64, {{31, 8192}}), 1,
       joined({every(0, 30, 2), {{30, 31}, {31, 32}}}), in_order(17, {16})},
      {"a run cut short before and after one alone", sizes(33, 64, {{5, 8192}}), 1,
       joined({every(0, 4, 2), {{4, 5}, {5, 6}}, every(6, 33, 2)}), in_order(18, {3})},
      {"the costliest of those alone first", sizes(12, 64, {{3, 8192}, {7, 16384}}), 1,
       every(0, 12, 1), in_order(12, {7, 3})},
      {"costly against the rest but small stays in its run", sizes(32, 64, {{0, 4000}}), 1,
       every(0, 32, 2), in_order(16)},
      {"large ones all alike: none alone", sizes(32, 8192), 1, every(0, 32, 2), in_order(16)},
      {"one function", sizes(1, 100000), 8, {{0, 1}}, {0}},
  };
  for (const Case &c : cases) {
    const Functions functions(c.sizes);
    const RunSchedule schedule(functions.fns, c.workers);
    Runs runs;
    for (size_t k = 0; k < schedule.size(); ++k)
      runs.emplace_back(schedule.run(k).first, schedule.run(k).end);
    EXPECT_EQ(runs, c.runs) << c.name;
    std::vector<size_t> order;
    for (size_t turn = 0; turn < schedule.size(); ++turn)
      order.push_back(schedule.handed(turn));
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(RunSchedule, MoreThanInProportionForALargeFunction) {
  const Function small{0x1000, 0x1000 + 500, "small", {}};
  const Function large{0x2000, 0x2000 + 55000, "large", {}};
  // 110 times the bytes, more than ten times as many again.
  EXPECT_GT(survey_cost(large) / survey_cost(small), 10u * 110);
  EXPECT_EQ(survey_cost(Function{0x1000, 0x1000, "empty", {}}), 0u);
}

}  // namespace
}  // namespace sim::app
