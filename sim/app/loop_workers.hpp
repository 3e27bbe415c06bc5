// `loops` over several module sessions: the functions are shared out over
// worker processes, forked once discovery is done and every thread joined,
// so that each starts with one thread and the parent's image and database as
// copy-on-write pages. Each worker has its own kernel, database, host heap and
// module instance (loaded as the host loads it), takes runs of functions from
// a shared counter, surveys them and sends what it found back on a pipe; the
// parent hands it on in the functions' order, as one session would.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "host_session.hpp"
#include "loop_table.hpp"
#include "loops_pass.hpp"
#include "program.hpp"

namespace sim::app {

struct WorkerOptions {
  std::string module_path;
  bool with_traits = true;
  // The parent's table keeps whole loops (--json): else the workers send only
  // what its rows show (trim_to_shown).
  bool keep_whole = true;
  unsigned workers = 2;
  unsigned threads = 1;  // shared out over the workers, one each at least
};

// The run of functions cannot be surveyed whole: a worker died (what() names
// it, the signal or exit status, and the functions it held) or the module
// would not start (what() is its error).
class WorkersFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not every worker could start (a process or file limit): those that did
// are gone again, and sink has seen nothing, so one session can do the work.
class NoWorkers : public std::exception {
 public:
  const char *what() const noexcept override { return "no worker process to start"; }
};

// Surveys fns in options.workers processes; the loops go to table, a run of
// functions at a time, and the rest to sink (not sink.loops), everything in
// fns' order; the runs' rows are made on threads of their own as the runs
// arrive, whatever their order. Answers the workers' heap
// leftovers summed. Throws SurveyMismatch (the first in fns' order),
// WorkersFailed, NoWorkers or std::bad_alloc (a worker ran out of memory);
// every worker is gone when it returns or throws. The calling process must
// run one thread.
HostSession::Leftover survey_in_workers(Program &program, const std::vector<const Function *> &fns,
                                        const WorkerOptions &options, LoopTable &table,
                                        const PassSink &sink);

// The environment variable that tests set to "K:kill" or "K:exit" to make
// worker K (from 1) raise SIGKILL, or exit with status 3, after its first
// function, or to "K:fork" to find no process for it.
constexpr char WORKER_FAULT_VARIABLE[] = "VANTRO_TEST_WORKER_FAULT";

}  // namespace sim::app
