// How many times a loop's induction steps before an exit's test holds: the
// arithmetic of a trip count, apart from finding the induction.
#pragma once

#include <cstdint>
#include <optional>

#include "operations.hpp"

namespace sim::analysis {

// The test sees start + step * n at its n-th run, n counted from `first`
// (1 when the step runs before the test in each iteration, 0 when after);
// the answer is the first such n at which `value when bound` holds, the
// number of steps that ran. `equal` is solved modulo 2^bits (a counter that
// wraps is fine); the other relations only for start and bound within 2^31 of
// 0 and values that never wrap. Nothing when the test never holds or would
// first hold after 2^32 steps.
std::optional<uint64_t> steps_until(int64_t start, int64_t step, int64_t bound, Condition when,
                                    unsigned bits, uint64_t first);

}  // namespace sim::analysis
