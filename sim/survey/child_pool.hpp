// Child processes run a few at a time, each with its own limits: address
// space (RLIMIT_AS), wall-clock time (the whole process group killed when it
// runs over), no core files. A child dies with its parent (PR_SET_PDEATHSIG),
// so a survey killed outright leaves no child running on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::survey {

struct ChildLimits {
  double timeout_seconds = 0;  // 0: none
  uint64_t max_memory = 0;     // bytes of address space; 0: none
};

struct ChildResult {
  size_t tag = 0;          // what start() was given
  std::string out;         // all of stdout
  std::string err;         // stderr, its last 64 KiB
  int wait_status = 0;     // as waitpid() tells it
  bool timed_out = false;  // the pool killed it at its time limit
  double seconds = 0;
};

class ChildPool {
 public:
  explicit ChildPool(ChildLimits limits) : limits_(limits) {}
  ~ChildPool();
  ChildPool(const ChildPool &) = delete;
  ChildPool &operator=(const ChildPool &) = delete;

  // Starts argv[0] (a path) with argv; false with a reason when it cannot.
  bool start(size_t tag, const std::vector<std::string> &argv, std::string &error);
  size_t running() const { return children_.size(); }
  // Reads the children's output until one or more end or wait_ms passes
  // (less when a signal comes); answers those that ended.
  std::vector<ChildResult> wait(int wait_ms);
  // Kills every child and reaps it; their results are dropped.
  void kill_all();

 private:
  using clock = std::chrono::steady_clock;
  struct Child {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    clock::time_point started;
    ChildResult result;
  };
  // Reads what fd has now; closes it at its end.
  static void drain(int &fd, std::string &into, size_t keep);

  ChildLimits limits_;
  std::vector<Child> children_;
};

// "killed by signal 11 (Segmentation fault)", "exit status 3".
std::string wait_status_text(int wait_status);

}  // namespace sim::survey
