#include "loop_workers.hpp"

#include <fcntl.h>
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
#include "heap_at_exit.hpp"
#include "loop_stream.hpp"
#include "loop_table.hpp"
#include "process_tree.hpp"
#include "run_makers.hpp"
#include "run_schedule.hpp"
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
constexpr size_t pipe_bytes = size_t{1} << 20;

// Counters shared by the parent and every worker (an anonymous shared
// mapping): the next turn of the schedule to take, the first run (in the
// functions' order) where the module painted something else, and per worker
// the run it surveys now plus 1, 0 while it holds none.
class Board {
 public:
  explicit Board(unsigned workers) : slots_(workers + size_t{2}) {
    bytes_ = sizeof(Slot) * slots_;
    void *shared = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
      throw std::bad_alloc();
    slot_ = static_cast<Slot *>(shared);
    for (size_t i = 0; i < slots_; ++i)
      new (&slot_[i]) Slot(0);
    first_mismatch() = UINT64_MAX;
  }
  ~Board() { munmap(slot_, bytes_); }
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;
  std::atomic<uint64_t> &next_turn() { return slot_[0]; }
  std::atomic<uint64_t> &first_mismatch() { return slot_[1]; }
  std::atomic<uint64_t> &holding(unsigned worker) { return slot_[2 + worker]; }
  // The runs after `run` need no survey: the table ends at run or before.
  void mismatch_in(uint64_t run) {
    uint64_t first = first_mismatch();
    while (run < first && !first_mismatch().compare_exchange_weak(first, run)) {
    }
  }

 private:
  using Slot = std::atomic<uint64_t>;
  static_assert(Slot::is_always_lock_free, "the board is shared by processes");
  size_t slots_, bytes_;
  Slot *slot_;
};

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
  const RunSchedule &schedule;
};

std::vector<const Function *> run_of(const Work &work, size_t run) {
  const FunctionRun &r = work.schedule.run(run);
  return {work.fns.begin() + static_cast<long>(r.first),
          work.fns.begin() + static_cast<long>(r.end)};
}

// Runs body on a new thread and waits for it; on this one when no thread can
// start (an address-space or process limit).
template <class Body>
void on_own_thread(Body body) {
  try {
    std::thread own(body);
    own.join();
    return;
  } catch (const std::system_error &) {
  }
  body();
}

// A worker's life: runs from the board until none is left, then its heap.
void work_body(unsigned number, const Work &work, int out) {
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
    // One large function's loops may take every CPU: it is handed out first,
    // and the other workers end before it.
    LoopsPass pass(work.program, session, work.options.with_traits,
                   std::clamp(threads / 4, 1u, 4u), work.options.threads);
    size_t surveyed = 0;
    // Worker k's first turn is turn k - 1: each has one at least, whoever
    // starts first, and the board hands out the rest.
    const size_t runs = work.schedule.size();
    for (uint64_t turn = number - 1;; turn = work.board.next_turn().fetch_add(1)) {
      if (turn >= runs)
        break;
      const size_t run = work.schedule.handed(turn);
      if (run > work.board.first_mismatch())
        continue;
      holding = run + 1;
      const std::vector<const Function *> fns = run_of(work, run);
      Findings found;
      PassSink sink;
      sink.loops = [&](std::vector<PaintedLoop> loops) {
        for (PaintedLoop &loop : loops) {
          if (!work.options.keep_whole)
            trim_to_shown(loop);
          found.loops.push_back(std::move(loop));
        }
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
        // The table ends here. The others still survey the runs before it,
        // in case one of them ends it sooner; those after it need no one.
        // This session's module saw the fault: it surveys no more.
        work.board.mismatch_in(run);
        send(out, Frame::mismatch, static_cast<uint32_t>(run), e.what());
        holding = 0;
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
    // The parent waits for the pipe to close: the pass, the session and
    // their heaps go with the process.
    if (!heap_checked_at_exit)
      _exit(0);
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
[[noreturn]] void work_as(unsigned number, const Work &work, int out) {
  on_own_thread([&] { work_body(number, work, out); });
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
// way that is. Started as a tree (start_process_tree), every pipe made
// beforehand.
class Workers {
 public:
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string inbox;
    bool reported = false;  // its heap frame came
  };

  explicit Workers(unsigned count)
      : count_(count), board_(count), workers_(count), sends_(count, -1) {}
  ~Workers() {
    close_sends();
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

  // Every worker running, else NoWorkers (those that run end with this).
  void start(const Work &work) {
    std::cout.flush();
    std::fflush(nullptr);
    // Free heap pages given back first: a worker that allocates there would
    // copy them, a copy per worker of memory that nobody uses.
    malloc_trim(0);
    make_pipes();
    const pid_t parent = getpid();
    TreeHooks hooks;
    hooks.may_start = [](unsigned k) { return test_fault(k) != 'f'; };
    hooks.born = [parent](unsigned) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent)
        _exit(1);
    };
    std::vector<pid_t> pids;
    const unsigned self = start_process_tree(count_, pids, hooks);
    if (self != 0) {
      // Only its own pipe's end open here, so that each other worker's
      // pipe reads its end once that worker is done with it.
      for (Worker &w : workers_)
        close(w.fd);
      const int out = sends_[self - 1];
      sends_[self - 1] = -1;
      close_sends();
      work_as(self, work, out);
    }
    close_sends();
    for (unsigned k = 0; k < count_; ++k)
      workers_[k].pid = pids[k];
    for (const Worker &w : workers_)
      if (w.pid <= 0)
        throw NoWorkers();
  }

  // Reads what the open pipes hold, waiting until one has something, or
  // for timeout_ms (-1: as long as it takes).
  void read_some(int timeout_ms = -1) {
    std::vector<pollfd> open;
    for (Worker &w : workers_)
      if (w.fd >= 0)
        open.push_back({w.fd, POLLIN, 0});
    if (open.empty())
      return;
    if (poll(open.data(), open.size(), timeout_ms) < 0 && errno != EINTR)
      throw WorkersFailed(std::string("cannot wait for the workers: ") + std::strerror(errno));
    for (const pollfd &p : open) {
      if (p.revents == 0)
        continue;
      Worker &w = *std::find_if(workers_.begin(), workers_.end(),
                                [&](const Worker &x) { return x.fd == p.fd; });
      const ssize_t n = read(w.fd, buffer_.data(), buffer_.size());
      if (n > 0) {
        w.inbox.append(buffer_.data(), static_cast<size_t>(n));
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
  // A pipe per worker, all before the first start.
  void make_pipes() {
    for (unsigned k = 0; k < count_; ++k) {
      int ends[2];
      if (pipe(ends) != 0)
        throw NoWorkers();
      // A larger pipe, where the system allows it, is fewer turns of
      // writing and reading for a large run; the default works all the same.
      fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
      workers_[k].fd = ends[0];
      sends_[k] = ends[1];
    }
  }

  void close_sends() {
    for (int &fd : sends_) {
      if (fd >= 0)
        close(fd);
      fd = -1;
    }
  }

  unsigned count_;
  Board board_;
  std::vector<Worker> workers_;
  std::vector<int> sends_;  // the workers' ends of their pipes, until started
  // A pipe's worth at a time: a large function's findings are tens of MiB.
  std::vector<char> buffer_ = std::vector<char>(pipe_bytes);
};

// The parent's side: frames read from the workers, each run's findings made
// into rows as it arrives, and handed on to the table and the sink once every
// run before it has been.
class Merge {
 public:
  Merge(Program &program, Workers &workers, const Work &work, LoopTable &table,
        const PassSink &sink)
      : program_(program),
        workers_(workers),
        work_(work),
        table_(table),
        sink_(sink),
        arrived_(work.schedule.size()),
        makers_(std::clamp(available_threads() / 4, 1u, 4u),
                [this](size_t run, std::string payload) { return make(run, std::move(payload)); }) {}

  // Until every run is handed on and every worker has ended; the workers'
  // heap leftovers summed.
  HostSession::Leftover run() {
    for (;;) {
      for (unsigned k = 0; k < workers_.all().size(); ++k) {
        take_frames(k);
        check_end(k);
      }
      const bool all_ended = std::all_of(workers_.all().begin(), workers_.all().end(),
                                         [](const Workers::Worker &w) { return w.pid < 0; });
      const bool being_made = !hand_on(all_ended);
      if (all_ended) {
        if (merged_ < work_.schedule.size())
          throw WorkersFailed(program_.path() + ": the workers ended with functions from " +
                              hex(work_.fns[work_.schedule.run(merged_).first]->start) +
                              " not surveyed");
        return sum_;
      }
      // A run that a maker is making is handed on soon after it is made,
      // not when the next frame comes: the workers may be long at their
      // last functions, and the table would be left to grow at the end.
      workers_.read_some(being_made ? 1 : -1);
    }
  }

 private:
  struct Arrived {
    bool mismatch = false;
    std::string what;  // a mismatch's; found runs go to the makers
  };

  // Whole frames first: a worker's last words come before its pipe closes.
  void take_frames(unsigned k) {
    Workers::Worker &w = workers_.all()[k];
    // The frames taken leave the inbox together, after the loop: what is
    // left moves once, not once a frame.
    size_t at = 0;
    while (w.inbox.size() - at >= frame_header) {
      const char *frame = w.inbox.data() + at;
      uint32_t run = 0;
      uint64_t size = 0;
      std::memcpy(&run, frame + 1, 4);
      std::memcpy(&size, frame + 5, 8);
      if (w.inbox.size() - at - frame_header < size) {
        // Room for the whole frame at once (up to a GiB), rather than
        // growing to it.
        w.inbox.reserve(w.inbox.size() - at + std::min<size_t>(size, size_t{1} << 30));
        break;
      }
      const Frame kind = static_cast<Frame>(frame[0]);
      std::string payload(frame + frame_header, size);
      at += frame_header + size;
      if (kind == Frame::refused)
        throw WorkersFailed(payload);
      if (kind == Frame::out_of_memory)
        throw std::bad_alloc();
      if (kind == Frame::heap) {
        HostSession::Leftover left;
        if (!decode_leftover(payload, left))
          throw WorkersFailed(program_.path() + ": worker " + std::to_string(k + 1) +
                              " sent a heap report that does not read");
        sum_.blocks += left.blocks;
        sum_.bytes += left.bytes;
        sum_.double_frees += left.double_frees;
        sum_.foreign_frees += left.foreign_frees;
        sum_.unloaded = sum_.unloaded && left.unloaded;
        w.reported = true;
      } else if (run >= merged_ && run < arrived_.size() && !arrived_[run] &&
                 (kind == Frame::found || kind == Frame::mismatch)) {
        arrived_[run] = Arrived{kind == Frame::mismatch, {}};
        if (kind == Frame::mismatch)
          arrived_[run]->what = std::move(payload);
        else
          makers_.queue(run, std::move(payload));
      }
    }
    w.inbox.erase(0, at);
  }

  // A worker whose pipe has closed: it must have said all and exited 0.
  void check_end(unsigned k) {
    Workers::Worker &w = workers_.all()[k];
    if (w.fd >= 0 || w.pid < 0)
      return;
    const int status = workers_.reap(w);
    if (!w.reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw WorkersFailed(program_.path() + ": worker " + std::to_string(k + 1) + " of " +
                          std::to_string(workers_.all().size()) + " " + wait_text(status) +
                          held_text(k));
  }

  // On a maker's thread: nothing here is shared but what it only reads.
  MadeRun make(size_t run, std::string payload) {
    const FunctionRun &r = work_.schedule.run(run);
    MadeRun made{false, table_.part(), {}, {}};
    Findings found;
    made.read = decode_findings(payload, work_.fns.data() + r.first, r.end - r.first, found);
    if (!made.read)
      return made;
    std::string().swap(payload);
    for (PaintedLoop &loop : found.loops)
      made.part.add(std::move(loop));
    made.unresolved = std::move(found.unresolved);
    made.into_instructions = std::move(found.into_instructions);
    return made;
  }

  // The runs that have arrived, in order from the first not handed on; with
  // `wait`, also those that a maker is still making. False when it stopped
  // at one that a maker is making.
  bool hand_on(bool wait) {
    while (merged_ < arrived_.size() && arrived_[merged_]) {
      if (arrived_[merged_]->mismatch)
        throw SurveyMismatch(arrived_[merged_]->what);
      std::optional<MadeRun> made = makers_.take(merged_, wait);
      if (!made)
        return false;
      arrived_[merged_].reset();
      if (!made->read)
        throw WorkersFailed(program_.path() + ": a worker's findings for functions from " +
                            hex(work_.fns[work_.schedule.run(merged_).first]->start) +
                            " do not read");
      table_.append(std::move(made->part));
      for (Unresolved &u : made->unresolved)
        sink_.unresolved(std::move(u));
      for (Unresolved &u : made->into_instructions)
        sink_.into_instructions(std::move(u));
      ++merged_;
      if (sink_.after_function)
        sink_.after_function(work_.schedule.run(merged_ - 1).end);
    }
    return true;
  }

  // ", holding functions 5 to 8 of 200 (f4 at 0x... to f7 at 0x...)": the
  // run worker k held.
  std::string held_text(unsigned k) {
    const uint64_t held = workers_.board().holding(k);
    if (held == 0)
      return ", holding no function";
    const std::vector<const Function *> &fns = work_.fns;
    const FunctionRun &run = work_.schedule.run(held - 1);
    const size_t first = run.first, last = run.end - 1;
    const auto named = [&](size_t i) { return fns[i]->name.str() + " at " + hex(fns[i]->start); };
    const std::string of = " of " + std::to_string(fns.size()) + " (";
    if (first == last)
      return ", holding function " + std::to_string(first + 1) + of + named(first) + ")";
    return ", holding functions " + std::to_string(first + 1) + " to " + std::to_string(last + 1) +
           of + named(first) + " to " + named(last) + ")";
  }

  Program &program_;
  Workers &workers_;
  const Work &work_;
  LoopTable &table_;
  const PassSink &sink_;
  std::vector<std::optional<Arrived>> arrived_;  // by run, until handed on
  size_t merged_ = 0;                            // the runs handed on
  HostSession::Leftover sum_;
  // Last: its makers stop before what they read goes.
  RunMakers makers_;
};

}  // namespace

HostSession::Leftover survey_in_workers(Program &program, const std::vector<const Function *> &fns,
                                        const WorkerOptions &options, LoopTable &table,
                                        const PassSink &sink) {
  const unsigned count = std::max(1u, options.workers);
  const RunSchedule schedule(fns, count);
  Workers workers(count);
  workers.board().next_turn() = count;
  const Work work{program, fns, options, workers.board(), schedule};
  program.wait_for_heap_given_back();
  workers.start(work);
  // The merge on a thread of its own too, for the same reason as each
  // worker's survey: the table then grows in an arena of its own, not over
  // pages that the workers share.
  HostSession::Leftover summed;
  std::exception_ptr failure;
  on_own_thread([&] {
    try {
      summed = Merge(program, workers, work, table, sink).run();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure)
    std::rethrow_exception(failure);
  return summed;
}

}  // namespace sim::app
