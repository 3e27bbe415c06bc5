// Threads that degrade: work shared out over as many threads as can start,
// down to the calling one alone, never std::terminate when one cannot.
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

// How many threads the process should run at once: the count of
// set_thread_count when one is set, else VANTRO_THREADS when it holds a count
// from 1 to 1024, else the CPUs the process may run on (its
// affinity mask, which a container or taskset narrows); under an address-space
// limit (ulimit -v) no more than half of it leaves room for, at 72 MiB a
// thread (its stack and its malloc arena); at least 1.
unsigned available_threads();

// A count of threads as --threads and VANTRO_THREADS give it: decimal digits
// for a number from 1 to 1024; nothing for anything else.
std::optional<unsigned> parse_thread_count(const char *text);

// From now on available_threads() answers count (the command line's
// --threads, or a worker process's share), whatever the environment says;
// 0 gives the choice back to the environment and the affinity mask.
void set_thread_count(unsigned count);

// Starts up to `count` threads running work(t), t = first, first + 1, ...;
// stops at the first that cannot start (address space or process limits) and
// returns those that did, possibly none. The caller joins them.
std::vector<std::thread> start_threads(unsigned count, unsigned first,
                                       const std::function<void(unsigned)> &work);

// Threads joined when it goes, however the scope is left.
struct joined_threads {
  std::vector<std::thread> threads;
  joined_threads() = default;
  explicit joined_threads(std::vector<std::thread> started) : threads(std::move(started)) {}
  joined_threads(joined_threads &&) = default;
  // The threads held before are joined first.
  joined_threads &operator=(joined_threads &&other) {
    join();
    threads = std::move(other.threads);
    other.threads.clear();
    return *this;
  }
  joined_threads(const joined_threads &) = delete;
  joined_threads &operator=(const joined_threads &) = delete;
  ~joined_threads() { join(); }
  // Waits for every thread; none is left.
  void join() {
    for (std::thread &thread : threads)
      thread.join();
    threads.clear();
  }
};

// Starts work(0) on a thread of its own when worth_a_thread, to go on
// beside what the caller does next; runs it here, before returning, otherwise
// or when no thread starts.
inline joined_threads run_beside(bool worth_a_thread, const std::function<void(unsigned)> &work) {
  std::vector<std::thread> started;
  if (worth_a_thread)
    started = start_threads(1, 0, work);
  if (started.empty())
    work(0);
  return joined_threads(std::move(started));
}

// Runs work(t) on up to `wanted` threads, t = 0 on the calling one, and
// returns once all have finished. Each work(t) must take items from a shared
// supply until none is left: whichever threads start, the calling one at
// least, do all the work. What a work(t) throws is rethrown here, after every
// thread has finished (the first thrown, when several are).
void run_on_threads(unsigned wanted, const std::function<void(unsigned)> &work);

}  // namespace sim
