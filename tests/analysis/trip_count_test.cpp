// The arithmetic of a trip count: how many steps run before an exit's test
// first holds, for counters up and down, tests before and after the step,
// wrapping counters and tests that never hold.
#include "trip_count.hpp"

#include <gtest/gtest.h>

namespace sim::analysis {
namespace {

TEST(StepsUntil, Table) {
  struct Case {
    const char *name;
    int64_t start, step, bound;
    Condition when;
    unsigned bits;
    uint64_t first;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"up to 256, tested after the step", 0, 1, 256, Condition::equal, 64, 1, 256},
      {"up to 256, tested before the step", 0, 1, 256, Condition::equal, 64, 0, 256},
      {"down to zero after the step", 100, -1, 0, Condition::equal, 32, 1, 100},
      {"TEA's sum: 32 deltas, wrapping 32 bits", 0, -0x61c88647, 0xc6ef3720, Condition::equal, 32,
       1, 32},
      {"a step that never lands on the bound", 0, 2, 7, Condition::equal, 32, 1, std::nullopt},
      {"an even step on an even distance", 0, 4, 0x40, Condition::equal, 32, 1, 16},
      {"signed: exit when i > 0xff, tested before", 0, 1, 0xff, Condition::greater, 32, 0, 256},
      {"signed: exit when i >= 10 after the step", 0, 1, 10, Condition::greater_equal, 32, 1, 10},
      {"unsigned: exit when i >= 10, step 3", 0, 3, 10, Condition::above_equal, 32, 1, 4},
      {"down: exit when i < 0, tested before", 9, -1, 0, Condition::less, 32, 0, 10},
      {"moving away from the bound", 0, -1, 10, Condition::greater_equal, 32, 1, std::nullopt},
      {"holds at once: no iteration", 20, 1, 10, Condition::greater_equal, 32, 0, 0},
      {"unsigned never below zero", 5, -1, 0, Condition::below, 32, 1, std::nullopt},
      {"a bound past 2^31 is not worked out", 0, 1, int64_t(1) << 40, Condition::greater_equal, 64,
       1, std::nullopt},
      {"zero step", 0, 0, 10, Condition::equal, 32, 1, std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(steps_until(c.start, c.step, c.bound, c.when, c.bits, c.first), c.want) << c.name;
}

}  // namespace
}  // namespace sim::analysis
