// The runs of functions that `loops`' worker processes take, and the order
// they take them in. The costliest functions go alone and first, so that no
// large one starts last and keeps one worker busy after the others have
// ended; the rest go in runs of neighbours, in their order. Whatever the
// order of taking, the parent hands the findings on run by run in the
// functions' order, so the table does not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "database.hpp"

namespace sim::app {

// What surveying fn costs, as far as discovery knows before it is decoded:
// its bytes, and more than in proportion for a large one (its loops, and the
// blocks each one holds, grow with it).
uint64_t survey_cost(const Function &fn);

// Functions [first, end) of the list scheduled.
struct FunctionRun {
  size_t first = 0, end = 0;
};

class RunSchedule {
 public:
  // A function of fewer bytes never goes alone: too small to make a tail.
  static constexpr uint64_t alone_from_bytes = 4096;

  // Runs of fns for `workers` workers: at most 1024 functions each, some
  // sixteen runs per worker; a function alone when it costs more than such a run
  // does on average (and has alone_from_bytes at least).
  RunSchedule(const std::vector<const Function *> &fns, unsigned workers);

  size_t size() const { return runs_.size(); }
  // The k-th run in the functions' order.
  const FunctionRun &run(size_t k) const { return runs_[k]; }
  // The run handed out at turn t, t < size(): every run once, those alone
  // first (costliest first), then the others in the functions' order.
  size_t handed(size_t turn) const { return order_[turn]; }

 private:
  std::vector<FunctionRun> runs_;
  std::vector<size_t> order_;
};

}  // namespace sim::app
