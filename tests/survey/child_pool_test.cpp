// Children under limits: output and status come back whole, a child over its
// time is killed with everything it started, one over its memory fails, and a
// child dies with its parent.
#include "child_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

namespace {

using sim::survey::ChildLimits;
using sim::survey::ChildPool;
using sim::survey::ChildResult;

// Collects results until running() drops to 0; a wait that brings none just loops again. A child
// that never ends would hang the test, so sleeping children need a time limit.
std::vector<ChildResult> run_all(ChildPool &pool) {
  std::vector<ChildResult> all;
  while (pool.running() > 0)
    for (ChildResult &r : pool.wait(1000))
      all.push_back(std::move(r));
  return all;
}

std::vector<std::string> shell(const std::string &script) { return {"/bin/sh", "-c", script}; }

TEST(ChildPool, OutputAndStatusComeBackByTag) {
  ChildPool pool({});
  std::string error;
  // Both children start before either is waited for, so the results are told apart by tag, not by
  // position.
  ASSERT_TRUE(pool.start(7, shell("echo out; echo err >&2; exit 3"), error)) << error;
  // More than a pipe holds: the pool must read while the child writes.
  ASSERT_TRUE(pool.start(8, shell("head -c 1000000 /dev/zero"), error)) << error;
  EXPECT_EQ(pool.running(), 2u);
  for (const ChildResult &r : run_all(pool)) {
    if (r.tag == 7) {
      EXPECT_EQ(r.out, "out\n");
      EXPECT_EQ(r.err, "err\n");
      EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 3);
    } else {
      EXPECT_EQ(r.tag, 8u);
      EXPECT_EQ(r.out.size(), 1000000u);
      EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
    }
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ChildPool, AChildOverItsTimeIsKilledWithWhatItStarted) {
  ChildLimits limits;
  // Far below the 1000 seconds of sleep, so the child cannot end by itself first.
  limits.timeout_seconds = 0.2;
  ChildPool pool(limits);
  std::string error;
  // The sleep holds the pipes open: unless the whole group goes, the pool
  // would wait for it.
  ASSERT_TRUE(pool.start(1, shell("sleep 1000 & sleep 1000; echo never"), error)) << error;
  const std::vector<ChildResult> all = run_all(pool);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].timed_out);
  EXPECT_TRUE(WIFSIGNALED(all[0].wait_status) && WTERMSIG(all[0].wait_status) == SIGKILL);
  // The echo comes after the foreground sleep, so empty output shows the shell never got that far.
  EXPECT_EQ(all[0].out, "");
}

TEST(ChildPool, AChildThatClosesItsPipesIsStillKilledAtItsTime) {
  ChildLimits limits;
  limits.timeout_seconds = 0.2;
  ChildPool pool(limits);
  std::string error;
  // An exec with redirections alone closes the shell's own output, and the sleep inherits that.
  // Both pipes reach end of file while the child lives on, so the time limit must hold without
  // them.
  ASSERT_TRUE(pool.start(1, shell("exec >&- 2>&-; sleep 1000"), error)) << error;
  const std::vector<ChildResult> all = run_all(pool);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].timed_out);
  EXPECT_TRUE(WIFSIGNALED(all[0].wait_status) && WTERMSIG(all[0].wait_status) == SIGKILL);
}

TEST(ChildPool, AChildOverItsMemoryFails) {
  ChildLimits limits;
  // 64 MiB, a sixteenth of the 1 GiB the script asks for, yet the interpreter must fit in it to
  // report the MemoryError.
  limits.max_memory = 64 << 20;
  ChildPool pool(limits);
  std::string error;
  ASSERT_TRUE(pool.start(1, {"/usr/bin/python3", "-c", "b = bytearray(1 << 30)"}, error)) << error;
  const std::vector<ChildResult> all = run_all(pool);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(WIFEXITED(all[0].wait_status) && WEXITSTATUS(all[0].wait_status) == 0);
  EXPECT_NE(all[0].err.find("MemoryError"), std::string::npos) << all[0].err;
}

TEST(ChildPool, AProgramThatCannotRunSaysSo) {
  ChildPool pool({});
  std::string error;
  // Starting succeeds even for a missing program; the failure arrives later in the result, as
  // status 127 and a message in err.
  ASSERT_TRUE(pool.start(1, {"/nonexistent/child"}, error)) << error;
  const std::vector<ChildResult> all = run_all(pool);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(WEXITSTATUS(all[0].wait_status), 127);
  EXPECT_NE(all[0].err.find("cannot run the survey's child: No such file or directory"),
            std::string::npos)
      << all[0].err;
}

TEST(ChildPool, KillAllLeavesNoChild) {
  ChildPool pool({});
  std::string error;
  for (size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.start(i, shell("sleep 1000"), error)) << error;
  pool.kill_all();
  EXPECT_EQ(pool.running(), 0u);
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one not yet reaped; -1
  // means no child remains at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
}

TEST(ChildPool, StatusText) {
  // Raw wait statuses: a signal number sits in the low bits, so SIGSEGV stands as it is, while an
  // exit code sits one byte up, making 3 into 768.
  EXPECT_EQ(sim::survey::wait_status_text(SIGSEGV), "killed by signal 11 (Segmentation fault)");
  EXPECT_EQ(sim::survey::wait_status_text(3 << 8), "exit status 3");
}

}  // namespace
