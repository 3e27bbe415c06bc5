// The makers make each queued run once, on whichever thread gets to it first,
// and hand every run back as made, in whatever order it is asked for.
#include "run_makers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::app {
namespace {

// The run and its payload's size, as the made run's one list tells them.
MadeRun made_of(size_t run, const std::string &payload) {
  MadeRun made{true, LoopTable(false), {}, {}};
  made.unresolved.push_back({nullptr, {static_cast<ea_t>(run)}, payload.size()});
  return made;
}

TEST(RunMakers, EveryRunMadeOnceAndTakenInOrder) {
  for (const unsigned threads : {0u, 1u, 4u}) {
    std::atomic<int> makes{0};
    RunMakers makers(threads, [&](size_t run, std::string payload) {
      ++makes;
      if (run == 13)
        throw std::runtime_error("run 13");
      return made_of(run, payload);
    });
    // Queued out of order, as the workers end their runs.
    constexpr size_t runs = 40;
    for (size_t i = 0; i < runs; ++i) {
      const size_t run = (i * 17) % runs;
      makers.queue(run, std::string(run, 'x'));
    }
    for (size_t run = 0; run < runs; ++run) {
      if (run == 13) {
        EXPECT_THROW(makers.take(run, true), std::runtime_error) << threads;
        continue;
      }
      const std::optional<MadeRun> made = makers.take(run, true);
      ASSERT_TRUE(made.has_value()) << threads << " threads, run " << run;
      ASSERT_EQ(made->unresolved.size(), 1u);
      EXPECT_EQ(made->unresolved[0].jumps, std::vector<ea_t>{static_cast<ea_t>(run)});
      EXPECT_EQ(made->unresolved[0].bytes_in_no_block, run) << "the payload as queued";
    }
    EXPECT_EQ(makes, static_cast<int>(runs)) << threads;
  }
}

// A run that a maker is making is not made again, and not waited for unless
// asked; one that no maker has taken is made by the one who asks.
TEST(RunMakers, ARunBeingMadeIsWaitedForOnlyWhenAsked) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> makes{0};
  RunMakers makers(1, [&](size_t run, std::string payload) {
    ++makes;
    if (run == 0) {
      started.set_value();
      released.wait();
    }
    return made_of(run, payload);
  });
  makers.queue(0, "first");
  started.get_future().wait();
  EXPECT_FALSE(makers.take(0, false).has_value());
  // The one maker is busy: run 1 is made here.
  makers.queue(1, "second");
  const std::optional<MadeRun> second = makers.take(1, false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->unresolved[0].bytes_in_no_block, 6u);
  release.set_value();
  const std::optional<MadeRun> first = makers.take(0, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->unresolved[0].bytes_in_no_block, 5u);
  EXPECT_EQ(makes, 2);
  // Runs queued and never taken go with the makers.
  makers.queue(2, "left");
}

}  // namespace
}  // namespace sim::app
