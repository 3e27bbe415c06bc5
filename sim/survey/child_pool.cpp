/*
 * Runs child processes and collects their output, wait status and run time. start() makes two
 * pipes, forks and keeps the read ends; wait() polls these, kills groups that pass the time limit
 * and reaps children whose pipes have both closed; kill_all(), which the destructor also calls,
 * ends those left. Pipes are drained and time limits enforced only inside wait(), so the caller
 * must keep calling it while children run.
 */
#include "child_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace sim::survey {

namespace {

constexpr size_t KEEP_ALL = SIZE_MAX;
constexpr size_t STDERR_KEPT = 64 * 1024;

// Between fork and exec only async-signal-safe calls: no allocation.
[[noreturn]] void exec_child(char *const argv[], char *const envp[], int out_fd, int err_fd,
                             pid_t parent, const ChildLimits &limits) {
  // A group whose id is the child's pid lets kill(-pid) reach its descendants as well.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; the changed parent pid
  // reveals it.
  if (getppid() != parent)
    _exit(127);
  // Ignored signals and the signal mask survive exec, so both are reset here, or the new program
  // would inherit the pool's settings.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (limits.max_memory != 0) {
    const rlimit as{limits.max_memory, limits.max_memory};
    setrlimit(RLIMIT_AS, &as);
  }
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0)
    dup2(null_fd, STDIN_FILENO);
  // The copies made by dup2 do not carry close-on-exec, so they outlive exec; closefrom then shuts
  // the remaining descriptors.
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  closefrom(STDERR_FILENO + 1);
  execve(argv[0], argv, envp);
  // Reached only when execve failed. The message goes down the stderr pipe and so ends up in the
  // result's err, with exit status 127.
  const char *reason = strerror(errno);
  const char prefix[] = "vantro-sim: cannot run the survey's child: ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!write(STDERR_FILENO, reason, strlen(reason));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

}  // namespace

std::string wait_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int s = WTERMSIG(wait_status);
    const char *name = strsignal(s);
    return "killed by signal " + std::to_string(s) + (name ? std::string(" (") + name + ")" : "");
  }
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

ChildPool::~ChildPool() { kill_all(); }

bool ChildPool::start(size_t tag, const std::vector<std::string> &argv, std::string &error) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Under an address-space limit each malloc arena of a thread reserves
  // 64 MiB that it never touches: two arenas make the limit about memory.
  std::vector<std::string> environment;
  // An inherited setting is left out so that the one added below is the only one.
  for (char **e = environ; *e != nullptr; ++e)
    if (limits_.max_memory == 0 || std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0)
      environment.push_back(*e);
  if (limits_.max_memory != 0)
    environment.push_back("MALLOC_ARENA_MAX=2");
  // Pointers are taken once the list is complete: another push_back could move the strings and
  // leave them dangling.
  std::vector<char *> envp;
  for (std::string &e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the process starts; a stray write end
  // would hold back end of file.
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]})
      close(fd);
    return false;
  }
  if (pid == 0)
    exec_child(args.data(), envp.data(), out[1], err[1], parent, limits_);
  // Also here: the group must exist before a kill may name it.
  setpgid(pid, pid);
  // The parent must give up the write ends, or its own copies would keep the pipes from ever
  // reporting end of file.
  close(out[1]);
  close(err[1]);
  Child child;
  child.pid = pid;
  child.out_fd = out[0];
  child.err_fd = err[0];
  child.started = clock::now();
  child.result.tag = tag;
  children_.push_back(std::move(child));
  return true;
}

// Does a single read of at most 64 KiB, so a talkative child cannot hold up the others. At end of
// file or on a lasting error fd becomes -1, which wait() takes as closed.
void ChildPool::drain(int &fd, std::string &into, size_t keep) {
  char buffer[64 * 1024];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return;
  if (n <= 0) {
    close(fd);
    fd = -1;
    return;
  }
  into.append(buffer, static_cast<size_t>(n));
  // Drops the oldest bytes: with 64 KiB kept and 70 KiB held, the first 6 KiB go.
  if (into.size() > keep)
    into.erase(0, into.size() - keep);
}

std::vector<ChildResult> ChildPool::wait(int wait_ms) {
  std::vector<ChildResult> ended;
  if (children_.empty())
    return ended;
  const clock::time_point now = clock::now();
  int timeout_ms = wait_ms;
  // A child whose pipes are closed is a moment from its end: look again soon.
  for (const Child &c : children_)
    if (c.out_fd < 0 && c.err_fd < 0)
      timeout_ms = std::min(timeout_ms, 2);
  if (limits_.timeout_seconds > 0)
    for (const Child &c : children_) {
      if (c.result.timed_out)
        continue;
      const auto deadline = c.started + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(limits_.timeout_seconds));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Sleeps no longer than the nearest deadline: a 10 s limit on a child started 9.7 s ago
      // turns a wait of 1000 ms into 300. A deadline already past gives 0, since a negative
      // timeout would make poll wait without end.
      timeout_ms = std::min<int>(timeout_ms, static_cast<int>(std::max<int64_t>(0, left.count())));
    }
  std::vector<pollfd> fds;
  for (const Child &c : children_)
    for (int fd : {c.out_fd, c.err_fd})
      if (fd >= 0)
        fds.push_back({fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeout_ms) > 0) {
    for (Child &c : children_)
      for (const pollfd &p : fds)
        if (p.revents != 0) {
          if (p.fd == c.out_fd)
            drain(c.out_fd, c.result.out, KEEP_ALL);
          else if (p.fd == c.err_fd)
            drain(c.err_fd, c.result.err, STDERR_KEPT);
        }
  }
  // Read again because poll may have slept up to a deadline; the earlier time would miss it.
  const clock::time_point after = clock::now();
  for (Child &c : children_) {
    const double seconds = std::chrono::duration<double>(after - c.started).count();
    if (limits_.timeout_seconds > 0 && !c.result.timed_out && seconds >= limits_.timeout_seconds) {
      // The group: a child that started processes of its own loses them too.
      kill(-c.pid, SIGKILL);
      // Also stops a second kill and takes the child out of the timeout computation above.
      c.result.timed_out = true;
    }
  }
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->out_fd >= 0 || it->err_fd >= 0) {
      ++it;
      continue;
    }
    // Both pipes closed: the child is going, or lives on without them (then
    // its time limit still holds); reap it once it is gone.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(it->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
      ++it;
      continue;
    }
    it->result.wait_status = status;
    it->result.seconds = std::chrono::duration<double>(clock::now() - it->started).count();
    ended.push_back(std::move(it->result));
    it = children_.erase(it);
  }
  return ended;
}

// The waitpid here blocks, unlike the one in wait(), so no zombie is left behind.
void ChildPool::kill_all() {
  for (Child &c : children_) {
    kill(-c.pid, SIGKILL);
    for (int *fd : {&c.out_fd, &c.err_fd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

}  // namespace sim::survey
