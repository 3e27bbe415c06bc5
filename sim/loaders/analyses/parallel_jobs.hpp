#pragma once
// Private to sim/loaders: independent jobs spread over the machine's cores.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace sim {

// Runs job(i) once for every i below count, on up to one thread per core and
// one per `grain` jobs (a few jobs are not worth a thread); returns when all
// are done. Jobs must not depend on each other's order.
template <typename Job>
void for_each_job(size_t count, size_t grain, const Job &job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++)
      job(i);
  };
  const unsigned threads = std::max(
      1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                             static_cast<unsigned>(count / std::max<size_t>(grain, 1) + 1)));
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t)
    workers.emplace_back(work);
  work();
  for (std::thread &worker : workers)
    worker.join();
}

}  // namespace sim
