/*
 * Keeps a fixed table of mapped ranges, which a SIGBUS handler searches for the faulting address.
 * note_mapped_file and forget_mapped_file change the table under a mutex; the handler takes no
 * lock, since the thread it interrupts may hold it, and relies on the atomic start of each slot.
 */
#include "mapped_files.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace sim {

namespace {

// Read by the handler, so plain storage: a slot's range is published by its
// start, written last and cleared first.
struct MappedFile {
  std::atomic<uintptr_t> start{0};
  size_t size = 0;
  char path[512] = {};
};

constexpr size_t slot_count = 32;
MappedFile mapped_files[slot_count];
std::mutex slots_mutex;
std::once_flag handler_installed;

// Uses write, which a signal handler may call, unlike stdio. Partial writes go on where they
// stopped; any error but an interruption gives up silently.
void put(const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void on_bus_error(int signal, siginfo_t *info, void *) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const MappedFile &file : mapped_files) {
    const uintptr_t start = file.start.load(std::memory_order_acquire);
    if (start != 0 && at >= start && at - start < file.size) {
      put(program_invocation_short_name);
      put(": ");
      put(file.path);
      put(": the file was cut short while it was read\n");
      ::_exit(1);
    }
  }
  // Not a mapped file's page: the default action, on the same access again
  // (or at once, for a signal that another process sent).
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  // A sent signal has no faulting instruction to run again, so returning alone would swallow it.
  if (info->si_code <= 0)
    ::raise(signal);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

void note_mapped_file(const uint8_t *start, size_t size, const std::string &path) {
  std::call_once(handler_installed, install_handler);
  const std::lock_guard<std::mutex> lock(slots_mutex);
  for (MappedFile &file : mapped_files)
    if (file.start.load(std::memory_order_relaxed) == 0) {
      // Size and path come before the release store of start, so a handler that sees start sees
      // them too.
      file.size = size;
      // A path longer than 511 bytes is cut to leave room for the terminator.
      const size_t n = std::min(path.size(), sizeof file.path - 1);
      std::memcpy(file.path, path.data(), n);
      file.path[n] = '\0';
      file.start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
      return;
    }
}

void forget_mapped_file(const uint8_t *start) {
  const std::lock_guard<std::mutex> lock(slots_mutex);
  for (MappedFile &file : mapped_files)
    if (file.start.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(start))
      file.start.store(0, std::memory_order_release);
}

}  // namespace sim
