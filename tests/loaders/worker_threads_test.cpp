#include "worker_threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel_jobs.hpp"

namespace {

// Sets VANTRO_THREADS for one scope, or unsets it with nullptr.
class threads_variable {
 public:
  explicit threads_variable(const char *value) {
    if (const char *old = std::getenv("VANTRO_THREADS"))
      saved_ = old, had_ = true;
    if (value)
      setenv("VANTRO_THREADS", value, 1);
    else
      unsetenv("VANTRO_THREADS");
  }
  ~threads_variable() {
    if (had_)
      setenv("VANTRO_THREADS", saved_.c_str(), 1);
    else
      unsetenv("VANTRO_THREADS");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

unsigned affinity_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  EXPECT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  return static_cast<unsigned>(CPU_COUNT(&cpus));
}

TEST(AvailableThreads, FollowTheAffinityMaskUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    const char *value;
    unsigned want;  // 0: the affinity mask's count
  };
  const Case cases[] = {{nullptr, 0}, {"3", 3}, {"1", 1}, {"1024", 1024}, {"0", 0},
                        {"1025", 0},  {"-2", 0}, {"4x", 0}, {"", 0},       {"many", 0}};
  for (const Case &c : cases) {
    const threads_variable variable(c.value);
    EXPECT_EQ(sim::available_threads(), c.want ? c.want : affinity_cpus())
        << (c.value ? c.value : "(unset)");
  }
}

TEST(ThreadCount, DigitsForACountFrom1To1024AndNothingElse) {
  struct Case {
    const char *text;
    unsigned want;  // 0: no count
  };
  const Case cases[] = {{"1", 1}, {"8", 8},   {"1024", 1024}, {"0", 0},  {"1025", 0},
                        {"-1", 0}, {"+3", 0}, {" 3", 0},      {"3 ", 0}, {"", 0},
                        {"3x", 0}, {"0x10", 0}, {"99999999999999999999", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(sim::parse_thread_count(c.text).value_or(0), c.want) << "'" << c.text << "'";
}

TEST(ThreadCount, TheGivenCountWinsOverTheEnvironmentUntilGivenBack) {
  const threads_variable variable("3");
  sim::set_thread_count(5);
  EXPECT_EQ(sim::available_threads(), 5u);
  sim::set_thread_count(0);
  EXPECT_EQ(sim::available_threads(), 3u);
}

// Items from a shared counter; returns how many each thread did.
std::vector<int> share_out(unsigned wanted, int items) {
  std::atomic<int> next{0};
  std::vector<std::atomic<int>> done(wanted > 0 ? wanted : 1);  // the caller works even for 0
  sim::run_on_threads(wanted, [&](unsigned t) {
    while (next++ < items)
      ++done[t];
  });
  std::vector<int> counts;
  for (const std::atomic<int> &d : done)
    counts.push_back(d);
  return counts;
}

TEST(RunOnThreads, EveryItemIsDoneOnce) {
  for (unsigned wanted : {0u, 1u, 2u, 8u}) {
    const std::vector<int> counts = share_out(wanted, 10000);
    int total = 0;
    for (int c : counts)
      total += c;
    EXPECT_EQ(total, 10000) << wanted << " threads";
  }
}

TEST(RunOnThreads, WhatAWorkerThrowsReachesTheCaller) {
  std::atomic<int> next{0};
  EXPECT_THROW(sim::run_on_threads(4,
                                   [&](unsigned) {
                                     if (next++ == 2)
                                       throw std::runtime_error("item 2");
                                   }),
               std::runtime_error);
}

// The threads have finished once the scope is left, by its end or by a throw
// (a thread still joinable there would end the process).
TEST(JoinedThreads, JoinedHoweverTheScopeIsLeft) {
  for (const bool throws : {false, true}) {
    std::atomic<int> finished{0};
    try {
      sim::joined_threads threads{sim::start_threads(3, 0, [&](unsigned) { ++finished; })};
      if (throws)
        throw std::runtime_error("left early");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(finished, 3) << (throws ? "left by a throw" : "left at its end");
  }
}

TEST(ForEachJob, CostliestFirstRunsEachJobOnceInDescendingCost) {
  struct Case {
    const char *name;
    std::vector<uint32_t> cost;
    std::vector<uint32_t> order;  // on one thread
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {7}, {0}},
      {"ascending costs run backwards", {1, 2, 3}, {2, 1, 0}},
      {"equal costs keep their order", {2, 5, 2, 5, 0}, {1, 3, 0, 2, 4}},
  };
  for (const Case &c : cases) {
    {
      const threads_variable one("1");
      std::vector<uint32_t> ran;
      sim::for_each_job_costliest_first(c.cost, 1, [&](size_t i) {
        ran.push_back(static_cast<uint32_t>(i));
      });
      EXPECT_EQ(ran, c.order) << c.name;
    }
    const threads_variable eight("8");
    std::vector<std::atomic<int>> runs(c.cost.size());
    sim::for_each_job_costliest_first(c.cost, 1, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i], 1) << c.name << ", job " << i;
  }
}

// Only the jobs that would hold up the end leave address order: over a
// quarter of one thread's share of the whole cost.
TEST(OutliersFirst, TakesOnlyTheCostliestOutOfOrder) {
  // 300 functions of 100 bytes, then one of 1000: a quarter of a share of
  // 15 threads is 31000 / 60 = 516 bytes.
  std::vector<uint32_t> many_small(300, 100), large_last;
  many_small.push_back(1000);
  large_last.push_back(300);
  for (uint32_t i = 0; i < 300; ++i)
    large_last.push_back(i);
  struct Case {
    const char *name;
    unsigned threads;
    std::vector<uint32_t> cost;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {"none", 1, {}, {}},
      {"even costs keep their order", 1, {1, 1, 1, 1}, {0, 1, 2, 3}},
      {"a cost of exactly a quarter stays", 1, {2, 1, 1, 4}, {3, 0, 1, 2}},
      {"one outlier first", 1, {1, 1, 10, 1}, {2, 0, 1, 3}},
      {"outliers descending, equal ones in order", 1, {12, 1, 12, 20, 1}, {3, 0, 2, 1, 4}},
      {"more threads, smaller shares", 4, {2, 2, 2, 2, 2, 2, 2, 2, 3},
       {8, 0, 1, 2, 3, 4, 5, 6, 7}},
      {"a large function after many small ones", 15, many_small, large_last},
      {"all zero", 4, {0, 0, 0}, {0, 1, 2}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::outliers_first(c.cost, c.threads), c.order) << c.name;
}

// In parts and merged, on one thread or several, as std::sort sorts.
TEST(SortOnThreads, SortsAsOneSortDoes) {
  struct Case {
    const char *name;
    size_t count;
    uint32_t values;  // drawn below this: repeats when fewer than count
  };
  const Case cases[] = {
      {"empty", 0, 1},
      {"one", 1, 10},
      {"too few for parts", 1000, 1u << 30},
      {"three parts and one left over", 3 * 32768 + 1, 1u << 30},
      {"many parts, many repeats", 9 * 32768 + 77, 1000},
  };
  for (const char *threads : {"1", "3", "8"}) {
    const threads_variable count(threads);
    for (const Case &c : cases) {
      std::vector<uint32_t> items(c.count);
      uint32_t state = 12345;
      for (uint32_t &item : items) {
        state = state * 1103515245u + 12345u;
        item = (state >> 1) % c.values;
      }
      std::vector<uint32_t> want = items;
      std::sort(want.begin(), want.end());
      sim::sort_on_threads(items, std::less<uint32_t>());
      EXPECT_EQ(items, want) << c.name << ", " << threads << " threads";
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define NO_ADDRESS_LIMIT_TEST 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NO_ADDRESS_LIMIT_TEST 1
#endif
#endif

#ifndef NO_ADDRESS_LIMIT_TEST
// In a child process: limits the address space to a megabyte more than it
// holds (less than one thread's stack), shares out work over 8 threads and
// exits 0 when the calling thread did it all.
[[noreturn]] void share_out_without_room() {
  long pages = 0, resident = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
    std::_Exit(3);
  std::fclose(statm);
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
  const rlimit address_space{limit, limit};
  if (setrlimit(RLIMIT_AS, &address_space) != 0)
    std::_Exit(4);
  const std::vector<int> counts = share_out(8, 1000);
  int others = 0;
  for (size_t t = 1; t < counts.size(); ++t)
    others += counts[t];
  std::_Exit(counts[0] == 1000 && others == 0 ? 0 : 5);
}

// In a child process: under a 300 MiB address-space limit, room for two
// threads of 72 MiB in half of it; VANTRO_THREADS still overrides.
[[noreturn]] void count_under_address_limit() {
  const rlimit address_space{rlim_t{300} << 20, rlim_t{300} << 20};
  if (setrlimit(RLIMIT_AS, &address_space) != 0)
    std::_Exit(4);
  unsetenv("VANTRO_THREADS");
  const unsigned limited = sim::available_threads();
  setenv("VANTRO_THREADS", "6", 1);
  std::_Exit(limited == std::min(2u, affinity_cpus()) && sim::available_threads() == 6 ? 0 : 5);
}

#endif

TEST(AvailableThreads, AnAddressSpaceLimitLeavesRoomForTheData) {
#ifdef NO_ADDRESS_LIMIT_TEST
  GTEST_SKIP() << "the address sanitizer needs its address space";
#else
  EXPECT_EXIT(count_under_address_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

// With no room left for another thread's stack, the calling thread does all
// the work: nothing aborts.
TEST(RunOnThreads, WithoutRoomForThreadsTheCallerDoesTheWork) {
#ifdef NO_ADDRESS_LIMIT_TEST
  GTEST_SKIP() << "the address sanitizer needs its address space";
#else
  // A fresh process: the stacks of threads that ended before would be reused
  // without a new mapping.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(share_out_without_room(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
