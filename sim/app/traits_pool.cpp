#include "traits_pool.hpp"

#include <algorithm>
#include <atomic>

#include "loop_forest.hpp"
#include "loop_traits.hpp"
#include "worker_threads.hpp"

namespace sim::app {

TraitsPool::TraitsPool(const analysis::InstructionFacts &facts, unsigned threads, size_t window,
                       unsigned split_threads, uint64_t split_from)
    : facts_(facts),
      window_(window == 0 ? 1 : window),
      split_threads_(split_threads == 0 ? 1 : split_threads),
      split_from_(split_from) {
  // None may start (an address-space limit): take() reads on the caller's.
  workers_ = start_threads(threads, 0, [this](unsigned) { work(); });
}

TraitsPool::~TraitsPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread &t : workers_)
    t.join();
}

size_t TraitsPool::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

void TraitsPool::push(std::vector<BlockSpec> chart, std::vector<PaintedLoop> loops) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace_back();
    jobs_.back().chart = std::move(chart);
    jobs_.back().loops = std::move(loops);
  }
  queued_.notify_one();
}

std::vector<PaintedLoop> TraitsPool::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (workers_.empty() && !jobs_.front().ready) {
    try {
      read(jobs_.front());
    } catch (...) {
      jobs_.front().failure = std::current_exception();
    }
    jobs_.front().ready = true;
  }
  done_.wait(lock, [this] { return jobs_.front().ready; });
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  lock.unlock();
  if (job.failure)
    std::rethrow_exception(job.failure);
  return std::move(job.loops);
}

void TraitsPool::work() {
  for (;;) {
    Job *job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] {
        if (stopping_)
          return true;
        for (Job &j : jobs_)
          if (!j.claimed)
            return true;
        return false;
      });
      for (Job &j : jobs_)
        if (!j.claimed) {
          job = &j;
          break;
        }
      if (job == nullptr)
        return;  // stopping, nothing left
      job->claimed = true;
    }
    try {
      read(*job);
    } catch (...) {
      job->failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->ready = true;
    }
    done_.notify_all();
  }
}

// The forest of the same chart numbers its loops as the survey's did, so
// each LoopFacts finds its loop by number.
void TraitsPool::read(Job &job) const {
  const analysis::LoopForest forest = analysis::LoopForest::of_blocks(job.chart);
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  ranges.reserve(job.chart.size());
  for (const BlockSpec &b : job.chart)
    ranges.emplace_back(b.start, b.end);
  std::vector<sim::view::LoopFacts *> wanted;
  uint64_t size = 0;
  for (PaintedLoop &loop : job.loops)
    for (sim::view::LoopFacts &f : loop.forest)
      if (f.loop >= 0 && f.loop < forest.loop_count()) {
        wanted.push_back(&f);
        size += f.block_count + f.exits.size();
      }
  const unsigned threads =
      size < split_from_ ? 1u
                         : static_cast<unsigned>(std::clamp<size_t>(wanted.size(), 1, split_threads_));
  // Largest first, as the nests list them: the threads take the loops in
  // turn, so that no large one comes last.
  std::atomic<size_t> next{0};
  run_on_threads(threads, [&](unsigned) {
    // What a finder keeps between loops is what it found of the blocks and
    // exits, the same whichever loops it read before.
    const analysis::LoopTraitsFinder finder(forest, ranges, facts_);
    std::vector<analysis::Edge> exits;
    for (size_t i = next++; i < wanted.size(); i = next++) {
      sim::view::LoopFacts &f = *wanted[i];
      // The survey's entries and exits are this forest's: no need to find them again.
      exits.clear();
      for (const sim::view::LoopExit &e : f.exits)
        exits.push_back({e.from, e.to});
      f.traits = finder.traits(f.loop, exits, f.entries);
    }
  });
}

}  // namespace sim::app
