#include "loop_workers.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "kernel.hpp"
#include "loop_stream.hpp"
#include "worker_threads.hpp"

namespace sim::app {

namespace {

// What a worker sends, each as a frame: kind, run, payload size, payload.
enum class Frame : uint8_t {
  found = 'F',         // a run's findings
  mismatch = 'X',      // SurveyMismatch's what() in that run
  refused = 'S',       // the module did not start: its error
  out_of_memory = 'M',
  heap = 'H',          // the worker's leftover, its last frame
};
constexpr size_t frame_header = 1 + 4 + 8;

// Counters shared by the parent and every worker (an anonymous shared
// mapping): the next run to take, and per worker the run it surveys now plus
// 1, 0 while it holds none.
class Board {
 public:
  explicit Board(unsigned workers) : slots_(workers + size_t{1}) {
    bytes_ = sizeof(Slot) * slots_;
    void *shared = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      throw std::bad_alloc();
    slot_ = static_cast<Slot *>(shared);
    for (size_t i = 0; i < slots_; ++i)
      new (&slot_[i]) Slot(0);
  }
  ~Board() { munmap(slot_, bytes_); }
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;
  std::atomic<uint64_t> &next_run() { return slot_[0]; }
  std::atomic<uint64_t> &holding(unsigned worker) { return slot_[1 + worker]; }

 private:
  using Slot = std::atomic<uint64_t>;
  static_assert(Slot::is_always_lock_free, "the board is shared by processes");
  size_t slots_, bytes_;
  Slot *slot_;
};

// Runs of functions to take from the board: small enough that the workers
// end together, large enough that a worker's decoding threads stay busy.
size_t run_length(size_t functions, unsigned workers) {
  return std::clamp<size_t>(functions / (size_t{workers} * 16), 1, 1024);
}

void write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      _exit(1);  // the parent is gone
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void send(int fd, Frame kind, uint32_t run, const std::string &payload) {
  char header[frame_header];
  header[0] = static_cast<char>(kind);
  const uint64_t size = payload.size();
  std::memcpy(header + 1, &run, 4);
  std::memcpy(header + 5, &size, 8);
  write_all(fd, header, sizeof header);
  write_all(fd, payload.data(), payload.size());
}

// The fault that a test asks of worker `number` (from 1): 'k' raise SIGKILL,
// 'e' exit with status 3, 'f' no process to start for it; 0 for none.
char test_fault(unsigned number) {
  const char *text = std::getenv(WORKER_FAULT_VARIABLE);
  if (text == nullptr)
    return 0;
  char *end = nullptr;
  const unsigned long wanted = std::strtoul(text, &end, 10);
  if (wanted != number || *end != ':')
    return 0;
  for (const char *fault : {"kill", "exit", "fork"})
    if (std::strcmp(end + 1, fault) == 0)
      return fault[0];
  return 0;
}

struct Work {
  Program &program;
  const std::vector<const Function *> &fns;
  const WorkerOptions &options;
  Board &board;
  size_t runs, length;
};

std::vector<const Function *> run_of(const Work &work, size_t run) {
  const size_t first = run * work.length;
  const size_t last = std::min(work.fns.size(), first + work.length);
  return {work.fns.begin() + static_cast<long>(first), work.fns.begin() + static_cast<long>(last)};
}

// A worker's life: runs from the board until none is left, then its heap.
void work_body(unsigned number, const Work &work, int out, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)
    _exit(1);
  // The threads shared out, the remainder one each to the first workers.
  const unsigned workers = work.options.workers;
  const unsigned threads = std::max(
      1u, work.options.threads / workers + (number - 1 < work.options.threads % workers ? 1 : 0));
  set_thread_count(threads);
  const char fault = test_fault(number);
  const auto strike = [fault] {
    if (fault == 'k')
      raise(SIGKILL);
    if (fault == 'e')
      _exit(3);
  };
  std::atomic<uint64_t> &holding = work.board.holding(number - 1);
  try {
    HostSession session(work.program.db());
    std::string error;
    if (!session.start(work.options.module_path, error)) {
      send(out, Frame::refused, 0, error);
      _exit(0);
    }
    LoopsPass pass(work.program, session, work.options.with_traits,
                   std::clamp(threads / 4, 1u, 4u));
    size_t surveyed = 0;
    // Worker k's first run is run k - 1: each has one at least, whoever
    // starts first, and the board hands out the rest.
    for (uint64_t run = number - 1;; run = work.board.next_run().fetch_add(1)) {
      if (run >= work.runs)
        break;
      holding = run + 1;
      const std::vector<const Function *> fns = run_of(work, run);
      Findings found;
      PassSink sink;
      sink.loops = [&](std::vector<PaintedLoop> loops) {
        for (PaintedLoop &loop : loops)
          found.loops.push_back(std::move(loop));
      };
      sink.unresolved = [&](Unresolved u) { found.unresolved.push_back(std::move(u)); };
      sink.into_instructions = [&](Unresolved u) {
        found.into_instructions.push_back(std::move(u));
      };
      sink.after_function = [&](size_t) {
        if (++surveyed == 1)
          strike();
      };
      try {
        pass.run(fns, sink);
      } catch (const SurveyMismatch &e) {
        // The table ends here: the others take no more runs.
        work.board.next_run() = work.runs;
        send(out, Frame::mismatch, static_cast<uint32_t>(run), e.what());
        break;
      }
      send(out, Frame::found, static_cast<uint32_t>(run),
           encode_findings(found, fns.data(), fns.size()));
      holding = 0;
    }
    // A fault asked of a worker that found no run left strikes all the same.
    if (surveyed == 0)
      strike();
    session.stop();
    HostSession::Leftover left = session.leftover();
    send(out, Frame::heap, 0, encode_leftover(left));
  } catch (const std::bad_alloc &) {
    send(out, Frame::out_of_memory, 0, "");
    _exit(1);
  }
  _exit(0);
}

// On a thread of its own: a new thread takes a malloc arena of its own, while
// the main thread's arena is the parent's, whose free chunks lie on pages
// that the parent and every worker share; allocating there would copy each
// such page into every worker (25 MiB each on libLLVM, against 4).
[[noreturn]] void work_as(unsigned number, const Work &work, int out, pid_t parent) {
  try {
    std::thread body([&] { work_body(number, work, out, parent); });
    body.join();
  } catch (const std::system_error &) {
    work_body(number, work, out, parent);  // no thread to start: here, then
  }
  _exit(0);
}

std::string wait_text(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char *name = strsignal(signal);
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The workers while they run: killed and reaped on the way out, whatever
// way that is.
class Workers {
 public:
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string inbox;
    bool reported = false;  // its heap frame came
  };

  explicit Workers(unsigned count) : count_(count), board_(count), workers_(count) {}
  ~Workers() {
    for (Worker &w : workers_)
      if (w.pid > 0)
        kill(w.pid, SIGKILL);
    for (Worker &w : workers_) {
      if (w.fd >= 0)
        close(w.fd);
      if (w.pid > 0)
        waitpid(w.pid, nullptr, 0);
    }
  }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  Board &board() { return board_; }
  std::vector<Worker> &all() { return workers_; }

  void start(const Work &work) {
    std::cout.flush();
    std::fflush(nullptr);
    // Free heap pages given back first: a worker that allocates there would
    // copy them, a copy per worker of memory that nobody uses.
    malloc_trim(0);
    const pid_t parent = getpid();
    for (unsigned k = 0; k < count_; ++k) {
      int ends[2];
      if (pipe(ends) != 0)
        throw NoWorkers();
      const pid_t pid = test_fault(k + 1) == 'f' ? -1 : fork();
      if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        throw NoWorkers();
      }
      if (pid == 0) {
        close(ends[0]);
        for (unsigned j = 0; j < k; ++j)
          close(workers_[j].fd);
        work_as(k + 1, work, ends[1], parent);
      }
      close(ends[1]);
      workers_[k].pid = pid;
      workers_[k].fd = ends[0];
    }
  }

  // Reads what the open pipes hold, waiting until one has something.
  void read_some() {
    std::vector<pollfd> open;
    for (Worker &w : workers_)
      if (w.fd >= 0)
        open.push_back({w.fd, POLLIN, 0});
    if (open.empty())
      return;
    if (poll(open.data(), open.size(), -1) < 0 && errno != EINTR)
      throw WorkersFailed(std::string("cannot wait for the workers: ") + std::strerror(errno));
    char buffer[1 << 16];
    for (const pollfd &p : open) {
      if (p.revents == 0)
        continue;
      Worker &w = *std::find_if(workers_.begin(), workers_.end(),
                                [&](const Worker &x) { return x.fd == p.fd; });
      const ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n > 0) {
        w.inbox.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(w.fd);
        w.fd = -1;
      }
    }
  }

  // The worker's exit once its pipe has closed; -1 reaped, fine.
  int reap(Worker &w) {
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    return status;
  }

 private:
  unsigned count_;
  Board board_;
  std::vector<Worker> workers_;
};

struct Arrived {
  bool mismatch = false;
  std::string payload;
};

}  // namespace

HostSession::Leftover survey_in_workers(Program &program, const std::vector<const Function *> &fns,
                                        const WorkerOptions &options, const PassSink &sink) {
  const unsigned count = std::max(1u, options.workers);
  const size_t length = run_length(fns.size(), count);
  const size_t runs = (fns.size() + length - 1) / length;
  Workers workers(count);
  workers.board().next_run() = count;
  const Work work{program, fns, options, workers.board(), runs, length};
  workers.start(work);

  // The merge on a thread of its own too, for the same reason as each
  // worker's survey: the table then grows in an arena of its own, not over
  // pages that the workers share.
  const auto merge = [&]() -> HostSession::Leftover {
    std::vector<std::optional<Arrived>> arrived(runs);
    size_t merged = 0;
    HostSession::Leftover sum;
    const auto held_text = [&](unsigned k) {
      const uint64_t held = workers.board().holding(k);
      if (held == 0)
        return std::string(", holding no function");
      const size_t first = (held - 1) * length, last = std::min(fns.size(), first + length) - 1;
      const auto named = [&](size_t i) { return fns[i]->name.str() + " at " + hex(fns[i]->start); };
      const std::string of = " of " + std::to_string(fns.size()) + " (";
      if (first == last)
        return ", holding function " + std::to_string(first + 1) + of + named(first) + ")";
      return ", holding functions " + std::to_string(first + 1) + " to " + std::to_string(last + 1) +
             of + named(first) + " to " + named(last) + ")";
    };
    for (;;) {
      for (unsigned k = 0; k < count; ++k) {
        Workers::Worker &w = workers.all()[k];
        // Whole frames first: a worker's last words come before its pipe closes.
        while (w.inbox.size() >= frame_header) {
          uint32_t run = 0;
          uint64_t size = 0;
          std::memcpy(&run, w.inbox.data() + 1, 4);
          std::memcpy(&size, w.inbox.data() + 5, 8);
          if (w.inbox.size() - frame_header < size)
            break;
          const Frame kind = static_cast<Frame>(w.inbox[0]);
          std::string payload = w.inbox.substr(frame_header, size);
          w.inbox.erase(0, frame_header + size);
          if (kind == Frame::refused)
            throw WorkersFailed(payload);
          if (kind == Frame::out_of_memory)
            throw std::bad_alloc();
          if (kind == Frame::heap) {
            HostSession::Leftover left;
            if (!decode_leftover(payload, left))
              throw WorkersFailed(program.path() + ": worker " + std::to_string(k + 1) +
                                  " sent a heap report that does not read");
            sum.blocks += left.blocks;
            sum.bytes += left.bytes;
            sum.double_frees += left.double_frees;
            sum.foreign_frees += left.foreign_frees;
            sum.unloaded = sum.unloaded && left.unloaded;
            w.reported = true;
          } else if (run < runs && (kind == Frame::found || kind == Frame::mismatch)) {
            arrived[run] = Arrived{kind == Frame::mismatch, std::move(payload)};
          }
        }
        if (w.fd < 0 && w.pid > 0) {
          const int status = workers.reap(w);
          if (!w.reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw WorkersFailed(program.path() + ": worker " + std::to_string(k + 1) + " of " +
                                std::to_string(count) + " " + wait_text(status) + held_text(k));
        }
      }
      while (merged < runs && arrived[merged]) {
        Arrived got = std::move(*arrived[merged]);
        arrived[merged].reset();
        if (got.mismatch)
          throw SurveyMismatch(got.payload);
        const std::vector<const Function *> run = run_of(work, merged);
        Findings found;
        if (!decode_findings(got.payload, run.data(), run.size(), found))
          throw WorkersFailed(program.path() + ": a worker's findings for functions from " +
                              hex(run.front()->start) + " do not read");
        if (!found.loops.empty())
          sink.loops(std::move(found.loops));
        for (Unresolved &u : found.unresolved)
          sink.unresolved(std::move(u));
        for (Unresolved &u : found.into_instructions)
          sink.into_instructions(std::move(u));
        ++merged;
        if (sink.after_function)
          sink.after_function(std::min(fns.size(), merged * length));
      }
      const bool all_ended = std::all_of(workers.all().begin(), workers.all().end(),
                                         [](const Workers::Worker &w) { return w.pid < 0; });
      if (all_ended) {
        if (merged < runs)
          throw WorkersFailed(program.path() + ": the workers ended with functions from " +
                              hex(run_of(work, merged).front()->start) + " not surveyed");
        return sum;
      }
      workers.read_some();
    }
  };
  HostSession::Leftover summed;
  std::exception_ptr failure;
  const auto guarded = [&] {
    try {
      summed = merge();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  try {
    std::thread merging(guarded);
    merging.join();
  } catch (const std::system_error &) {
    guarded();  // no thread to start: here, then
  }
  if (failure)
    std::rethrow_exception(failure);
  return summed;
}

}  // namespace sim::app
