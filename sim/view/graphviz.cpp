/*
 * Turns a graph in Graphviz's language into SVG by running dot as a child process. run_dot joins
 * three pipes to the child, then writes the source and reads the output and the error text in one
 * poll loop, so that neither side waits forever on a full pipe. It reaps the child and judges its
 * status, and layout_svg trims what came back to the bare svg element.
 */
#include "graphviz.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace sim::view {

namespace {

// Each search resumes where the last comment was erased. A comment with no end takes the rest of
// the text with it.
std::string remove_comments(std::string svg) {
  for (size_t at = svg.find("<!--"); at != std::string::npos; at = svg.find("<!--", at)) {
    const size_t end = svg.find("-->", at);
    svg.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  return svg;
}

// Closes the descriptors it holds on every way out.
struct Pipes {
  // -1 marks an end that is closed or not yet open, so close_one can run twice on the same slot.
  int fd[6] = {-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
  ~Pipes() {
    for (int &f : fd)
      close_one(f);
  }
  static void close_one(int &f) {
    if (f >= 0)
      close(f);
    f = -1;
  }
};

// Graphviz's dot as a child process with a fixed argument vector (no shell):
// its library keeps state across contexts that is not safe to reuse, and a
// crash or leak in it stays out of this process.
bool run_dot(const std::string &source, std::string &out, std::string &error) {
  Pipes p;
  // Close-on-exec keeps these descriptors out of dot; only the copies that dup2 makes at 0, 1 and
  // 2 survive. Otherwise dot would hold a write end of its own stdin and never see it end.
  for (int i = 0; i < 6; i += 2)
    if (pipe2(p.fd + i, O_CLOEXEC) != 0) {
      error = std::string("graphviz: no pipe: ") + std::strerror(errno);
      return false;
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.fd[3], 1);
  posix_spawn_file_actions_adddup2(&actions, p.fd[5], 2);
  const char *dot = VIEW_DOT_PROGRAM;
  char *const argv[] = {const_cast<char *>(dot), const_cast<char *>("-Tsvg"), nullptr};
  pid_t child = -1;
  // A program with a slash is run by that path; a bare name is looked up in PATH.
  const int spawned = std::strchr(dot, '/') != nullptr
                          ? posix_spawn(&child, dot, &actions, nullptr, argv, environ)
                          : posix_spawnp(&child, dot, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, hence strerror(spawned) and not errno.
  if (spawned != 0) {
    error = std::string("graphviz: cannot run ") + dot + ": " + std::strerror(spawned);
    return false;
  }
  // The child's ends must be closed here: while this process held a write end of stdout or stderr,
  // reading them would never reach end of file.
  Pipes::close_one(p.fd[0]);
  Pipes::close_one(p.fd[3]);
  Pipes::close_one(p.fd[5]);
  // poll promises room for some bytes, not for all of the source. A blocking write could stall
  // while dot itself waits for its output to be read.
  fcntl(p.fd[1], F_SETFL, O_NONBLOCK);

  // A dot that exits early must not kill this process with SIGPIPE.
  sigset_t pipe_signal, old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With the signal blocked in this thread, writing to a closed pipe fails with EPIPE, which sets
  // write_failed below.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  std::string messages;
  size_t written = 0;
  bool write_failed = false;
  // There is nothing to write, so dot gets end of file at once.
  if (source.empty())
    Pipes::close_one(p.fd[1]);
  while (p.fd[1] >= 0 || p.fd[2] >= 0 || p.fd[4] >= 0) {
    // poll skips negative descriptors and leaves their revents at 0, so a closed pipe drops out
    // without special handling.
    pollfd watch[3] = {{p.fd[1], POLLOUT, 0}, {p.fd[2], POLLIN, 0}, {p.fd[4], POLLIN, 0}};
    if (poll(watch, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // Any event counts, errors included: the write then fails and the pipe gets closed, where
    // ignoring the event would make the loop spin.
    if (watch[0].revents != 0) {
      const ssize_t n = write(p.fd[1], source.data() + written, source.size() - written);
      if (n > 0)
        written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        write_failed = true;
      // Closing stdin is what tells dot that the graph is complete.
      if (write_failed || written == source.size())
        Pipes::close_one(p.fd[1]);
    }
    for (int i : {1, 2}) {
      if (watch[i].revents == 0)
        continue;
      char buffer[65536];
      const ssize_t n = read(watch[i].fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 1 ? out : messages).append(buffer, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        Pipes::close_one(p.fd[i == 1 ? 2 : 4]);
    }
  }
  // The failed write left a SIGPIPE pending. It is taken off here without waiting, since restoring
  // the old mask would otherwise deliver it.
  if (write_failed) {
    const timespec now = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed write means dot did not get the whole graph, so even exit status 0 is then a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !write_failed)
    return true;
  const std::string first_line = messages.substr(0, messages.find('\n'));
  error = std::string("graphviz: ") + dot +
          (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                             : std::string(" was killed")) +
          (first_line.empty() ? "" : ": " + first_line);
  return false;
}

}  // namespace

std::string layout_svg(const std::string &dot_source, std::string &error) {
  std::string svg;
  if (!run_dot(dot_source, svg, error))
    return {};
  // A successful exit alone does not prove that an svg element was written.
  const size_t root = svg.find("<svg");
  if (root == std::string::npos) {
    error = "graphviz: dot's output holds no svg element";
    return {};
  }
  // The XML prologue and DOCTYPE do not belong inside a page.
  return remove_comments(svg.substr(root));
}

}  // namespace sim::view
