// Processes started as a tree: each number started once, every one the
// caller's child (so that the caller can wait for it), its pid as the
// caller was told and as the process itself reads it, and a refusal stops
// the starting with nothing started twice or left unreported.
#include "process_tree.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim::app {
namespace {

// What a started process saw of itself.
struct Seen {
  unsigned number;
  pid_t pid, parent;
};

struct Tree {
  std::vector<pid_t> pids;
  std::map<unsigned, Seen> seen;  // by number
  unsigned seen_twice = 0;
  std::vector<int> statuses;
};

// Starts count processes that each say what they see on a pipe and exit 0,
// then waits for every one, and for any other child, which there must not be.
Tree started(unsigned count, const TreeHooks &hooks) {
  Tree tree;
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const unsigned self = start_process_tree(count, tree.pids, hooks);
  if (self != 0) {
    const Seen seen{self, getpid(), getppid()};
    _exit(write(ends[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  close(ends[1]);
  Seen seen;
  while (read(ends[0], &seen, sizeof seen) == sizeof seen)
    tree.seen_twice += !tree.seen.emplace(seen.number, seen).second;
  close(ends[0]);
  for (pid_t pid : tree.pids) {
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
      tree.statuses.push_back(status);
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a process that the caller was not told of";
  return tree;
}

TEST(ProcessTree, EveryNumberOnceAsTheCallersChild) {
  for (unsigned count : {1u, 2u, 3u, 6u, 8u, 15u, 16u, 33u}) {
    const Tree tree = started(count, {});
    ASSERT_EQ(tree.pids.size(), count);
    EXPECT_EQ(tree.seen.size(), count) << count;
    EXPECT_EQ(tree.seen_twice, 0u) << count;
    for (const auto &[number, seen] : tree.seen) {
      EXPECT_EQ(seen.parent, getpid()) << number << " of " << count;
      EXPECT_EQ(seen.pid, tree.pids[number - 1]) << number << " of " << count;
    }
    ASSERT_EQ(tree.statuses.size(), count);
    for (int status : tree.statuses)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Of 12: the caller starts 1, then 2, 3, 5 and 9; 2 starts 4, 6 and 10; 3
// starts 7 and 11; 4 starts 8 and 12.
TEST(ProcessTree, BornRunsInTheNewProcessFirst) {
  struct Case {
    const char *name;
    unsigned ends_at_birth;
    std::set<unsigned> never_started;
  };
  const Case cases[] = {
      {"1 starts none", 1, {}},
      {"3 starts 7 and 11", 3, {7, 11}},
      {"2 starts 4, 6 and 10, and 4 starts 8 and 12", 2, {4, 6, 8, 10, 12}},
  };
  for (const Case &c : cases) {
    TreeHooks hooks;
    hooks.born = [&c](unsigned k) {
      if (k == c.ends_at_birth)
        _exit(7);
    };
    const Tree tree = started(12, hooks);
    EXPECT_EQ(tree.seen.size(), 11 - c.never_started.size()) << c.name;
    for (unsigned k = 1; k <= 12; ++k)
      EXPECT_EQ(tree.pids[k - 1] < 0, c.never_started.count(k) == 1) << c.name << ": " << k;
    EXPECT_EQ(tree.statuses.size(), 12 - c.never_started.size()) << c.name;
    int ended_at_birth = 0;
    for (int status : tree.statuses)
      ended_at_birth += WIFEXITED(status) && WEXITSTATUS(status) == 7;
    EXPECT_EQ(ended_at_birth, 1) << c.name;
  }
}

TEST(ProcessTree, ARefusalStopsTheStarting) {
  // Of 9: the caller starts 1, then 2, 3, 5 and 9; 2 starts 4 and 6; 4
  // starts 8.
  for (unsigned refused : {1u, 2u, 8u, 9u}) {
    TreeHooks hooks;
    hooks.may_start = [refused](unsigned k) { return k != refused; };
    const Tree tree = started(9, hooks);
    EXPECT_EQ(tree.pids[refused - 1], -1) << refused;
    EXPECT_EQ(tree.seen.count(refused), 0u) << refused;
    EXPECT_EQ(tree.seen_twice, 0u) << refused;
    // Every process started was reported, and waited for above.
    for (const auto &[number, seen] : tree.seen)
      EXPECT_EQ(seen.pid, tree.pids[number - 1]) << number << " with " << refused << " refused";
    EXPECT_EQ(tree.statuses.size(), tree.seen.size()) << refused;
  }
}

}  // namespace
}  // namespace sim::app
