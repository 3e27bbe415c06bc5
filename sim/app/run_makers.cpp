/*
 * Makes queued payloads into runs on a pool of threads while a consumer takes the results by run
 * number. One mutex guards the jobs, the waiting set and the stop flag; queued_ wakes makers and
 * made_ wakes take(). Whoever removes a run from waiting_, a maker or take() itself, is the one
 * that makes it, with the mutex released during make_.
 */
#include "run_makers.hpp"

#include "worker_threads.hpp"

namespace sim::app {

RunMakers::RunMakers(unsigned threads, Make make) : make_(std::move(make)) {
  makers_ = start_threads(threads, 0, [this](unsigned) { work(); });
}

RunMakers::~RunMakers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that a maker between its test and its sleep cannot miss the wake-up.
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread &maker : makers_)
    maker.join();
}

void RunMakers::queue(size_t run, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_[run].payload = std::move(payload);
    waiting_.insert(run);
  }
  queued_.notify_one();
}

std::optional<MadeRun> RunMakers::take(size_t run, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The map keeps this reference valid through the wait while other runs come and go; at() throws
  // for a run not queued or already taken.
  Job &job = jobs_.at(run);
  if (waiting_.erase(run) != 0) {
    std::string payload = std::move(job.payload);
    jobs_.erase(run);
    lock.unlock();
    return make_(run, std::move(payload));
  }
  const auto done = [&job] { return job.made || job.failure; };
  if (!done() && !wait)
    return std::nullopt;
  made_.wait(lock, done);
  const std::exception_ptr failure = job.failure;
  std::optional<MadeRun> made = std::move(job.made);
  jobs_.erase(run);
  if (failure)
    std::rethrow_exception(failure);
  return made;
}

// The earliest waiting run first: the table waits for it.
void RunMakers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_)
      return;
    const size_t run = *waiting_.begin();
    waiting_.erase(waiting_.begin());
    std::string payload = std::move(jobs_.at(run).payload);
    lock.unlock();
    std::optional<MadeRun> made;
    std::exception_ptr failure;
    try {
      made = make_(run, std::move(payload));
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    Job &job = jobs_.at(run);
    job.made = std::move(made);
    job.failure = failure;
    made_.notify_all();
  }
}

}  // namespace sim::app
