#include "process_tree.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace sim::app {

namespace {

// A copy of this process, as fork() makes, that is a child of this one's
// parent (CLONE_PARENT). glibc's own fork is bypassed: no atfork handler runs
// (this program registers none) and no lock is reset, which is sound while
// this process runs one thread and holds no lock, as then none needs it.
// Left stale are the main thread's id in glibc's thread block (the
// starter's), which only mutex ownership reads, the same way throughout the
// process, and its robust mutex list, which nothing here uses; getpid() asks
// the kernel.
pid_t clone_as_sibling() {
  return static_cast<pid_t>(
      syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// That process `number` runs as `pid`, on the report pipe: written whole at
// once (under PIPE_BUF), so that the reports of many writers never interleave.
struct Started {
  uint32_t number;
  int32_t pid;
};

void report(int fd, unsigned number, pid_t pid) {
  const Started started{number, pid};
  // A caller that is gone reads nothing.
  while (write(fd, &started, sizeof started) < 0 && errno == EINTR) {
  }
}

// Set once a start failed, shared by every process of the tree.
class StopFlag {
  using Flag = std::atomic<bool>;
  static_assert(Flag::is_always_lock_free, "the flag is shared by processes");

 public:
  StopFlag() {
    void *shared =
        mmap(nullptr, sizeof(Flag), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      throw std::bad_alloc();
    flag_ = new (shared) Flag(false);
  }
  ~StopFlag() { munmap(flag_, sizeof(Flag)); }
  StopFlag(const StopFlag &) = delete;
  StopFlag &operator=(const StopFlag &) = delete;
  Flag &get() { return *flag_; }

 private:
  Flag *flag_;
};

// Reads the reports until every process holding the pipe has closed it.
void collect(int fd, std::vector<pid_t> &pids) {
  std::string got;
  char chunk[512];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got.append(chunk, static_cast<size_t>(n));
  }
  for (size_t at = 0; at + sizeof(Started) <= got.size(); at += sizeof(Started)) {
    Started started;
    std::memcpy(&started, got.data() + at, sizeof started);
    if (started.number >= 1 && started.number <= pids.size() && started.pid > 0)
      pids[started.number - 1] = started.pid;
  }
}

}  // namespace

unsigned start_process_tree(unsigned count, std::vector<pid_t> &pids, const TreeHooks &hooks) {
  pids.assign(count, -1);
  StopFlag stop;
  int ends[2];
  if (pipe(ends) != 0)
    return 0;
  const int reports = ends[0], report_send = ends[1];
  unsigned self = 0;
  // Starts process next from this one: true in the new process.
  const auto start = [&](unsigned next) {
    pid_t pid = -1;
    if (!stop.get() && (!hooks.may_start || hooks.may_start(next)))
      pid = self == 0 ? fork() : clone_as_sibling();
    if (pid == 0) {
      self = next;
      close(reports);
      // Said here as well as by its starter, in case that one is gone first.
      report(report_send, self, getpid());
      if (hooks.born)
        hooks.born(self);
      return true;
    }
    if (pid < 0)
      stop.get() = true;
    else if (self == 0)
      pids[next - 1] = pid;
    else
      report(report_send, next, pid);
    return false;
  };
  if (count > 0 && !start(1)) {
    // 2 to count: process k at place k - 1 (the caller at 0) starts place
    // p + step for every power of two step above p, so that every process
    // running after a round starts one more in the next. A new process goes
    // on from its starter's step, twice the one that made it.
    const auto place = [&self] { return self == 0 ? 0u : self - 1; };
    for (uint64_t step = 1; !stop.get() && place() + step < count; step <<= 1)
      start(static_cast<unsigned>(place() + step + 1));
  }
  close(report_send);
  if (self != 0)
    return self;
  collect(reports, pids);
  close(reports);
  return 0;
}

}  // namespace sim::app
