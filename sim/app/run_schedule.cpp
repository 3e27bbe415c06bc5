/*
 * Cuts a list of functions into consecutive runs and works out a separate order for handing them
 * out. runs_ stays in the functions' order and order_ holds indices into it, so sorting by cost
 * moves no run.
 */
#include "run_schedule.hpp"

#include <algorithm>

namespace sim::app {

uint64_t survey_cost(const Function &fn) {
  const uint64_t bytes = fn.end > fn.start ? fn.end - fn.start : 0;
  // Fitted to the survey's time per function on large images: a 55 KB
  // function takes some 1,500 times what a 500-byte one does, not 110 times.
  return bytes + bytes * bytes / 4096;
}

RunSchedule::RunSchedule(const std::vector<const Function *> &fns, unsigned workers) {
  // For 1,000 functions and 4 workers this is 1000 / 64 = 15 a run; the lower bound of 1 keeps the
  // division by per_run valid.
  const size_t per_run =
      std::clamp<size_t>(fns.size() / (std::max(1u, workers) * size_t{16}), 1, 1024);
  std::vector<uint64_t> costs(fns.size());
  uint64_t total = 0;
  for (size_t i = 0; i < fns.size(); ++i) {
    costs[i] = survey_cost(*fns[i]);
    total += costs[i];
  }
  const size_t average_runs = (fns.size() + per_run - 1) / per_run;
  const uint64_t average_run = average_runs == 0 ? 0 : total / average_runs;
  const auto alone = [&](size_t i) {
    // An end before the start wraps this difference, but such a function costs 0 and fails the
    // second test.
    return fns[i]->end - fns[i]->start >= alone_from_bytes && costs[i] > average_run;
  };
  std::vector<size_t> alone_runs;
  size_t first = 0;
  const auto close_run = [&](size_t end) {
    if (end > first)
      runs_.push_back({first, end});
    first = end;
  };
  for (size_t i = 0; i < fns.size(); ++i) {
    if (alone(i)) {
      close_run(i);
      alone_runs.push_back(runs_.size());
      // first is i by now, so this closes a run of exactly one function.
      close_run(i + 1);
    } else if (i - first == per_run) {
      close_run(i);
    }
  }
  close_run(fns.size());
  std::stable_sort(alone_runs.begin(), alone_runs.end(), [&](size_t a, size_t b) {
    return costs[runs_[a].first] > costs[runs_[b].first];
  });
  order_ = alone_runs;
  std::vector<bool> is_alone(runs_.size(), false);
  for (size_t k : alone_runs)
    is_alone[k] = true;
  for (size_t k = 0; k < runs_.size(); ++k)
    if (!is_alone[k])
      order_.push_back(k);
}

}  // namespace sim::app
