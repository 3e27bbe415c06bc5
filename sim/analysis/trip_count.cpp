#include "trip_count.hpp"

namespace sim::analysis {

namespace {

// The smallest n >= first with step * n == distance modulo 2^bits.
std::optional<uint64_t> modular_steps(uint64_t distance, uint64_t step, unsigned bits,
                                      uint64_t first) {
  const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  step &= mask;
  distance &= mask;
  if (step == 0)
    return std::nullopt;
  unsigned zeros = 0;
  while ((step >> zeros & 1) == 0)
    ++zeros;
  if ((distance & ((uint64_t(1) << zeros) - 1)) != 0)
    return std::nullopt;
  const unsigned left = bits - zeros;
  const uint64_t left_mask = left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1;
  const uint64_t odd = step >> zeros;
  // Newton's iteration for the inverse of an odd number modulo 2^64.
  uint64_t inverse = odd;
  for (int i = 0; i < 6; ++i)
    inverse *= 2 - odd * inverse;
  uint64_t n = ((distance >> zeros) * inverse) & left_mask;
  if (n < first)
    n += left_mask + 1;
  if (n < first || n > 0xffffffffu)
    return std::nullopt;
  return n;
}

// The steps that run before `value when bound` first holds, for a value
// start + step * n seen at the n-th test (counting from `first`, 1 when the
// step runs before the test in each iteration). Relations are worked out
// only for values that stay small and never wrap.
}  // namespace

std::optional<uint64_t> steps_until(int64_t start, int64_t step, int64_t bound, Condition when,
                                    unsigned bits, uint64_t first) {
  if (when == Condition::equal)
    return modular_steps(static_cast<uint64_t>(bound - start), static_cast<uint64_t>(step), bits,
                         first);
  constexpr int64_t small = int64_t(1) << 31;
  if (step == 0 || start <= -small || start >= small || bound <= -small || bound >= small)
    return std::nullopt;
  const bool is_unsigned = when == Condition::below || when == Condition::below_equal ||
                           when == Condition::above || when == Condition::above_equal;
  const auto holds = [&](int64_t v) {
    switch (when) {
      case Condition::below:
      case Condition::less: return v < bound;
      case Condition::below_equal:
      case Condition::less_equal: return v <= bound;
      case Condition::above:
      case Condition::greater: return v > bound;
      case Condition::above_equal:
      case Condition::greater_equal: return v >= bound;
      default: return false;
    }
  };
  const auto value = [&](uint64_t n) { return start + step * static_cast<int64_t>(n); };
  if (holds(value(first)))
    return first;
  // Moving toward the bound: the first n past it.
  const int64_t gap = bound - value(first);
  if (gap != 0 && (gap > 0) != (step > 0))
    return std::nullopt;
  uint64_t n = first + static_cast<uint64_t>(gap / step);
  // The division lands at most one step short of the first value that holds.
  for (int k = 0; k < 2 && !holds(value(n)); ++k)
    ++n;
  if (n > 0xffffffffu || !holds(value(n)) || (is_unsigned && value(n) < 0))
    return std::nullopt;
  if (n > first && holds(value(n - 1)))
    return std::nullopt;
  return n;
}

}  // namespace sim::analysis
