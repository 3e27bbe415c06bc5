#pragma once
// Private to sim/loaders: independent jobs spread over the threads the
// process may run (see available_threads).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "worker_threads.hpp"

namespace sim {

// Functions enough that a step over all of them pays for a thread of its own
// beside other steps: a small image's are done where they are asked.
constexpr size_t functions_worth_a_thread = 16384;

// Runs job(i) once for every i below count, on up to available_threads()
// threads and one per `grain` jobs (a few jobs are not worth a thread);
// returns when all are done. Jobs must not depend on each other's order.
template <typename Job>
void for_each_job(size_t count, size_t grain, const Job &job) {
  std::atomic<size_t> next{0};
  const size_t wanted = count / std::max<size_t>(grain, 1) + 1;
  run_on_threads(static_cast<unsigned>(std::min<size_t>(available_threads(), wanted)),
                 [&](unsigned) {
                   for (size_t i = next++; i < count; i = next++)
                     job(i);
                 });
}

// Runs span(from, to) over consecutive ranges of [0, count), each of up to
// `per_span` items, as for_each_job runs its jobs: items that cost alike,
// too many and too cheap for a job each.
template <typename Span>
void for_each_span(size_t count, size_t per_span, const Span &span) {
  const size_t spans = (count + per_span - 1) / per_span;
  for_each_job(spans, 2, [&](size_t k) { span(k * per_span, std::min(count, (k + 1) * per_span)); });
}

// Runs job(i) as for_each_job does, taking the jobs in descending `cost`
// (equal costs in ascending i): a costly job taken last would keep one
// thread busy while the others wait.
template <typename Job>
void for_each_job_costliest_first(const std::vector<uint32_t> &cost, size_t grain,
                                  const Job &job) {
  std::vector<uint32_t> order(cost.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return cost[a] > cost[b]; });
  for_each_job(order.size(), grain, [&](size_t k) { job(order[k]); });
}

// The jobs that would hold up the end of a run over `threads` threads: those
// costing more than a quarter of one thread's share of the whole (the sum of
// `cost` over `threads`), in descending cost (equal costs in ascending i).
inline std::vector<uint32_t> outliers(const std::vector<uint32_t> &cost, unsigned threads) {
  const uint64_t total = std::accumulate(cost.begin(), cost.end(), uint64_t{0});
  const uint64_t outlier = total / (uint64_t{4} * std::max(1u, threads));
  std::vector<uint32_t> costly;
  for (uint32_t i = 0; i < cost.size(); ++i)
    if (cost[i] > outlier)
      costly.push_back(i);
  std::stable_sort(costly.begin(), costly.end(),
                   [&](uint32_t a, uint32_t b) { return cost[a] > cost[b]; });
  return costly;
}

// An order to take jobs in over `threads` threads: the outliers first, then
// the others in ascending i. Only the few costly jobs leave address order, so
// no more than a few of them run at once, and none taken last keeps one
// thread busy while the others wait.
inline std::vector<uint32_t> outliers_first(const std::vector<uint32_t> &cost, unsigned threads) {
  std::vector<uint32_t> order = outliers(cost, threads);
  std::vector<char> first(cost.size(), 0);
  for (const uint32_t i : order)
    first[i] = 1;
  order.reserve(cost.size());
  for (uint32_t i = 0; i < cost.size(); ++i)
    if (!first[i])
      order.push_back(i);
  return order;
}

// Sorts items by less as std::sort does, in parts on several threads that
// are then merged, pairs of neighbours at once: a large table of symbols
// sorts in a fraction of the time. Equal items end in some order, as with
// std::sort.
template <typename T, typename Less>
void sort_on_threads(std::vector<T> &items, const Less &less) {
  constexpr size_t shortest_part = size_t{1} << 15;
  const size_t parts = std::min<size_t>(available_threads(), items.size() / shortest_part);
  if (parts < 2) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  auto at = [&](size_t index) { return items.begin() + static_cast<std::ptrdiff_t>(index); };
  std::vector<size_t> bounds(parts + 1);
  for (size_t k = 0; k <= parts; ++k)
    bounds[k] = items.size() * k / parts;
  for_each_job(parts, 1, [&](size_t k) { std::sort(at(bounds[k]), at(bounds[k + 1]), less); });
  while (bounds.size() > 2) {
    for_each_job((bounds.size() - 1) / 2, 1, [&](size_t pair) {
      std::inplace_merge(at(bounds[2 * pair]), at(bounds[2 * pair + 1]), at(bounds[2 * pair + 2]),
                         less);
    });
    std::vector<size_t> merged;
    for (size_t k = 0; k < bounds.size(); k += 2)
      merged.push_back(bounds[k]);
    if (merged.back() != bounds.back())
      merged.push_back(bounds.back());
    bounds = std::move(merged);
  }
}

}  // namespace sim
