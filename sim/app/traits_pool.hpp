// Says what each surveyed loop does on worker threads while the survey's
// module events stay on one thread, and hands the loops back in the order
// their functions were queued. At most `window` functions wait at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "loop_survey.hpp"
#include "operations.hpp"

namespace sim::app {

class TraitsPool {
 public:
  // A function's loops whose blocks and exits, summed over its nests, come
  // to this many are read on several threads at once (split_threads).
  static constexpr uint64_t split_from_size = uint64_t{1} << 16;

  // facts must outlive the pool and answer from several threads at once.
  // Up to `threads` workers, as many as can start; with none, the loops are
  // read on the caller's thread as they are handed back. A function whose
  // loops come to split_from in size has them read by up to split_threads
  // threads at once, each with a finder of its own: one large function
  // (an interpreter's hundreds of nested loops) must not keep one thread
  // busy while the others wait.
  TraitsPool(const analysis::InstructionFacts &facts, unsigned threads, size_t window,
             unsigned split_threads = 1, uint64_t split_from = split_from_size);
  ~TraitsPool();
  TraitsPool(const TraitsPool &) = delete;
  TraitsPool &operator=(const TraitsPool &) = delete;

  // Queues one function's loops, surveyed without traits, with the chart
  // their forests were read from (the module's, without external blocks).
  // When `window` functions wait already, first waits for the oldest and
  // gives its loops to done.
  template <class Done>
  void add(std::vector<BlockSpec> chart, std::vector<PaintedLoop> loops, Done done) {
    if (queued() >= window_)
      done(take());
    push(std::move(chart), std::move(loops));
  }
  // Gives every queued function's loops to done, oldest first.
  template <class Done>
  void finish(Done done) {
    while (queued() > 0)
      done(take());
  }

 private:
  struct Job {
    std::vector<BlockSpec> chart;
    std::vector<PaintedLoop> loops;
    bool claimed = false, ready = false;
    std::exception_ptr failure;
  };
  size_t queued();
  void push(std::vector<BlockSpec> chart, std::vector<PaintedLoop> loops);
  // The oldest job's loops, once ready; rethrows what reading them threw.
  std::vector<PaintedLoop> take();
  void work();
  void read(Job &job) const;

  const analysis::InstructionFacts &facts_;
  size_t window_;
  unsigned split_threads_;
  uint64_t split_from_;
  std::mutex mutex_;
  std::condition_variable queued_, done_;
  std::deque<Job> jobs_;  // oldest first; a deque keeps each job in place
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace sim::app
