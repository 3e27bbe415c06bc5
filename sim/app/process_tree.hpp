// Many copies of this process started at once, each the caller's child.
// Every start copies the caller's page tables (7 ms on libLLVM's 80 MiB), so
// one process starting them all takes count rounds of that; here the caller
// and each new process, while it still runs one thread, start one more per
// round, and all run after 1 + log2(count) rounds. Process 1 is started
// first and starts none, so that its work (the costliest) begins at once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace sim::app {

struct TreeHooks {
  // Whether process k may be started (a test's refusal); once one is
  // refused or cannot be started, no more are.
  std::function<bool(unsigned k)> may_start;
  // Runs first in process k, before it starts any other.
  std::function<void(unsigned k)> born;
};

// Starts processes 1 to count, each a copy of the calling process (as fork()
// makes it) and its child, so that the caller waits for them, kills them and
// is the parent that a death signal follows. Answers 0 in the caller once
// every start is done, with pids[k - 1] process k's pid, or -1 where none
// was started; answers k in process k once it has started its own share.
// The caller must run one thread and hold no lock: a process started by
// another bypasses glibc's fork, which is sound only then.
unsigned start_process_tree(unsigned count, std::vector<pid_t> &pids, const TreeHooks &hooks);

}  // namespace sim::app
