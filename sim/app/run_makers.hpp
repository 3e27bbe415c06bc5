// The parent of worker processes reads each run's findings and makes them
// into rows of the loops table on threads of its own, as the runs arrive and
// whatever their order, while the table takes them in the functions' order:
// the parent's work then keeps pace with the workers', and what is left when
// the last of them ends is the last run's rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop_table.hpp"
#include "loops_pass.hpp"

namespace sim::app {

// A run of functions as the table and the lists take it.
struct MadeRun {
  bool read = false;  // the findings were what a worker sends
  LoopTable part;
  std::vector<Unresolved> unresolved, into_instructions;
};

class RunMakers {
 public:
  // make(run, payload) runs on the makers' threads, several at once, and on
  // the one that calls take().
  using Make = std::function<MadeRun(size_t run, std::string payload)>;
  // As many of `threads` makers as can start; with none, take() makes each run.
  RunMakers(unsigned threads, Make make);
  // Waits for the runs being made; drops the rest.
  ~RunMakers();
  RunMakers(const RunMakers &) = delete;
  RunMakers &operator=(const RunMakers &) = delete;

  // Once per run.
  void queue(size_t run, std::string payload);
  // A queued run, made: here when no maker has taken it yet; while one makes
  // it, nothing, unless `wait`. Rethrows what making it threw. Once per run.
  std::optional<MadeRun> take(size_t run, bool wait);

 private:
  struct Job {
    std::string payload;
    std::optional<MadeRun> made;
    std::exception_ptr failure;
  };
  void work();

  Make make_;
  std::mutex mutex_;
  std::condition_variable queued_, made_;
  std::map<size_t, Job> jobs_;  // queued, being made, or made and not taken
  std::set<size_t> waiting_;    // queued and taken by no maker yet
  bool stopping_ = false;
  std::vector<std::thread> makers_;
};

}  // namespace sim::app
