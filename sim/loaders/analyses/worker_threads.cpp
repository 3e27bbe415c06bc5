#include "worker_threads.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace sim {

namespace {

// What one more thread takes of the address space: an 8 MiB stack and the
// 64 MiB that glibc reserves for its malloc arena.
constexpr uint64_t thread_address_space = uint64_t{72} << 20;

unsigned cpus_to_use() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Set before any thread starts (the command line) or in a process of one
// thread (a worker just forked): no other thread reads it while it changes.
unsigned given_count = 0;

}  // namespace

std::optional<unsigned> parse_thread_count(const char *text) {
  char *end = nullptr;
  const long count = std::strtol(text, &end, 10);
  // strtol takes a sign and leading spaces; a count is digits alone.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || count < 1 || count > 1024)
    return std::nullopt;
  return static_cast<unsigned>(count);
}

void set_thread_count(unsigned count) { given_count = count; }

unsigned available_threads() {
  if (given_count != 0)
    return given_count;
  if (const char *text = std::getenv("VANTRO_THREADS"))
    if (const std::optional<unsigned> count = parse_thread_count(text))
      return *count;
  const unsigned cpus = cpus_to_use();
  // Threads that would start and then starve the work of address space help
  // no one: a run under `ulimit -v` keeps half the limit for the data.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return cpus;
  const uint64_t room = static_cast<uint64_t>(limit.rlim_cur) / 2 / thread_address_space;
  return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(cpus, room)));
}

std::vector<std::thread> start_threads(unsigned count, unsigned first,
                                       const std::function<void(unsigned)> &work) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(count);
    for (unsigned t = 0; t < count; ++t)
      threads.emplace_back(work, first + t);
  } catch (const std::exception &) {
    // std::system_error (no thread left to the process) or std::bad_alloc:
    // the threads that did start carry the work.
  }
  return threads;
}

void run_on_threads(unsigned wanted, const std::function<void(unsigned)> &work) {
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto guarded = [&](unsigned t) {
    try {
      work(t);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure)
        failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads = start_threads(wanted > 1 ? wanted - 1 : 0, 1, guarded);
  guarded(0);
  for (std::thread &thread : threads)
    thread.join();
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace sim
