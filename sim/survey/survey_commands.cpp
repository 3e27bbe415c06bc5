/*
 * Turns the command lines of the corpus subcommands into calls on the survey runner, the store and
 * the query printer. Each command copies its arguments, takes the options it knows out of the copy
 * and treats what is left as paths or names. A single error string runs through all the checks and
 * the first message in it is kept, so the later checks test it before they overwrite it. Bad usage
 * leaves through usage_error before a database is opened, and later failures go through fail.
 */
#include "survey_commands.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli.hpp"
#include "worker_threads.hpp"
#include "survey_queries.hpp"
#include "survey_run.hpp"
#include "survey_store.hpp"

namespace sim::survey {

using sim::app::take_flag;
using sim::app::take_option;
using sim::app::usage_error;

const char SURVEY_USAGE[] =
    "survey PATH... --db FILE.db [--jobs N] [--timeout S] [--max-memory M] [--shard I/N] "
    "[--module PATH]";
const char SURVEY_SUMMARY[] =
    "surveys every ELF and PE image under the paths into an SQLite database, each in a child "
    "process; a second run surveys only new or changed files";
const char SURVEY_MERGE_USAGE[] = "survey-merge OUT.db IN.db...";
const char SURVEY_MERGE_SUMMARY[] =
    "merges survey databases (shards of one corpus, or several corpora) into OUT.db";
const char QUERY_USAGE[] = "query FILE.db [NAME | --sql SQL] [--json]";
const char QUERY_SUMMARY[] =
    "runs a named query of a survey database (none: lists them) or any SQL, as a table or JSON";

std::string survey_options() {
  return "  --db FILE.db      the database to fill (made when missing; required)\n"
         "  --jobs N          child processes at once (default: one per thread); each\n"
         "                    child runs with --threads at its share of the threads, at\n"
         "                    least 1, and its loops in as many worker processes\n"
         "  --timeout S       seconds a child may take for one binary (default: no limit)\n"
         "  --max-memory M    address space a child may take, as 512M or 2G (default: no\n"
         "                    limit)\n"
         "  --shard I/N       survey only the I-th of N shares of the files (1 <= I <= N)\n"
         "  --module PATH     the module each child loads (default: $VANTRO_MODULE, else\n"
         "                    the one installed beside vantro-sim, else the one built\n"
         "                    with it)\n";
}

std::string query_options() {
  return "  --sql SQL         run SQL instead of a named query\n"
         "  --json            the rows as a JSON array of objects on stdout\n";
}

namespace {

// Standard output is flushed first, so that rows or progress already printed come before the error
// when both streams reach one terminal. The result is the exit code, so that callers can return
// the call itself.
int fail(const std::string &message) {
  std::cout.flush();
  std::cerr << "vantro-sim: " << message << "\n";
  return 1;
}

// Digits only, so a sign, a space or a suffix is refused, and at most nine of them, which keeps
// stoul from throwing. "0" is refused too, but only after n has been set to 0, so a caller must
// not use n after false.
bool parse_count(const std::string &text, size_t &n) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return false;
  n = std::stoul(text);
  return n > 0;
}

// Run after the known options are taken out, so anything still starting with a dash is unknown. A
// lone "-" counts as a positional argument. The result is also true when an error was there before
// the call, so callers can skip their own checks on it.
bool unknown_options(const Args &args, std::string &error) {
  for (const std::string &a : args)
    if (error.empty() && a.size() > 1 && a[0] == '-')
      error = "unknown option " + a;
  return !error.empty();
}

// Empty when the link cannot be read, which survey_command reports instead of starting children
// from an empty path.
std::string self_executable() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? "" : exe.string();
}

}  // namespace

// Splits the text into leading digits and a unit that must match to the letter: "512M" gives 512
// shifted left by 20, or 536870912 bytes, while "512m" and "512 M" are refused. No unit means
// bytes, and a result of 0 is refused.
bool parse_memory_size(const std::string &text, uint64_t &bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  // Twelve digits at most keep stoull below from throwing for a number out of range.
  if (digits == 0 || digits > 12)
    return false;
  const std::string unit = text.substr(digits);
  unsigned shift = 0;
  if (unit == "K" || unit == "KiB")
    shift = 10;
  else if (unit == "M" || unit == "MiB")
    shift = 20;
  else if (unit == "G" || unit == "GiB")
    shift = 30;
  else if (!unit.empty())
    return false;
  bytes = std::stoull(text.substr(0, digits)) << shift;
  return bytes > 0;
}

// Both outputs are written only once the whole text has passed, so a refused shard leaves the
// caller's defaults alone. The user counts from 1 and the code from 0, hence "1/4" becomes index 0
// and "4/4" index 3.
bool parse_shard(const std::string &text, size_t &index, size_t &count) {
  const size_t slash = text.find('/');
  size_t i = 0, n = 0;
  if (slash == std::string::npos || !parse_count(text.substr(0, slash), i) ||
      !parse_count(text.substr(slash + 1), n) || i > n)
    return false;
  index = i - 1;
  count = n;
  return true;
}

int survey_command(const Args &given) {
  Args args = given;
  SurveyOptions options;
  std::string error, jobs, timeout, memory, shard;
  take_option(args, "--db", options.db_path, error);
  const bool has_jobs = take_option(args, "--jobs", jobs, error);
  const bool has_timeout = take_option(args, "--timeout", timeout, error);
  const bool has_memory = take_option(args, "--max-memory", memory, error);
  const bool has_shard = take_option(args, "--shard", shard, error);
  take_option(args, "--module", options.module, error);
  const unsigned threads = available_threads();
  // The default of one job per thread leaves each child a share of one. With 16 threads, --jobs 4
  // gives each child 4, and --jobs 32 gives a quotient of 0 that is raised to 1 below.
  options.jobs = threads;
  if (error.empty() && has_jobs && !parse_count(jobs, options.jobs))
    error = "--jobs takes a count from 1, not '" + jobs + "'";
  if (error.empty() && has_timeout) {
    char *end = nullptr;
    options.limits.timeout_seconds = std::strtod(timeout.c_str(), &end);
    // The end pointer must stand on the terminator, so "5s" is refused. The comparison is negated
    // so that NaN, which compares false with everything, is refused as well.
    if (timeout.empty() || *end != '\0' || !(options.limits.timeout_seconds > 0))
      error = "--timeout takes seconds above 0, not '" + timeout + "'";
  }
  if (error.empty() && has_memory && !parse_memory_size(memory, options.limits.max_memory))
    error = "--max-memory takes a size such as 512M or 2G, not '" + memory + "'";
  if (error.empty() && has_shard && !parse_shard(shard, options.shard_index, options.shard_count))
    error = "--shard takes I/N with 1 <= I <= N, not '" + shard + "'";
  if (error.empty() && options.db_path.empty())
    error = "no --db FILE.db";
  // unknown_options comes first, so a mistyped option is reported as such and not as a missing
  // path.
  if (!unknown_options(args, error) && args.empty())
    error = "no PATH given";
  if (!error.empty())
    return usage_error("survey", error);
  // The children share the threads: each runs its `loops` in as many worker
  // processes as its share allows, one session alone when jobs fill the CPUs.
  options.child_threads = static_cast<unsigned>(std::max<size_t>(1, threads / options.jobs));
  options.roots = args;
  if (!options.module.empty())
    options.module = std::filesystem::absolute(options.module).string();
  // A seam for tests: a stand-in child that hangs, eats memory or crashes.
  if (const char *child = std::getenv("VANTRO_SURVEY_CHILD"); child != nullptr && *child != '\0')
    options.child = child;
  else
    options.child = self_executable();
  // Only self_executable can leave this empty, since an empty environment value is passed over
  // above.
  if (options.child.empty())
    return fail("survey: cannot find this executable (/proc/self/exe)");
  return run_survey(options, std::cout);
}

int survey_merge_command(const Args &given) {
  Args args = given;
  std::string error;
  // The first argument is the output and the rest are inputs, so two is the least that makes a
  // merge.
  if (!unknown_options(args, error) && args.size() < 2)
    error = args.empty() ? "no OUT.db given" : "no IN.db given";
  if (!error.empty())
    return usage_error("survey-merge", error);
  // Every input is checked before OUT.db is made: a mistyped one makes nothing.
  for (size_t i = 1; i < args.size(); ++i)
    if (!SurveyStore::open(args[i], SurveyStore::Access::read, error))
      return fail(error);
  std::unique_ptr<SurveyStore> out = SurveyStore::open(args[0], SurveyStore::Access::write, error);
  if (!out)
    return fail(error);
  int64_t added = 0;
  // Inputs are merged one at a time in the order given. A failure at a later one returns 1 after
  // the earlier ones have been merged and reported.
  for (size_t i = 1; i < args.size(); ++i) {
    const int64_t n = out->merge(args[i], error);
    if (n < 0)
      return fail(error);
    added += n;
    std::cout << "survey-merge: " << args[i] << ": " << n << " binaries added\n";
  }
  std::cout << "survey-merge: " << args[0] << ": " << added << " binaries added from "
            << args.size() - 1 << (args.size() == 2 ? " database\n" : " databases\n");
  return 0;
}

// Has three outcomes: a file alone lists the named queries, a file with a name runs that query,
// and a file with --sql runs the given text. The last two share the path through print_query.
int query_command(const Args &given) {
  Args args = given;
  std::string error, sql;
  const bool has_sql = take_option(args, "--sql", sql, error);
  const bool json = take_flag(args, "--json", error);
  if (!unknown_options(args, error)) {
    if (args.empty())
      error = "no FILE.db given";
    else if (args.size() > 2)
      error = "one NAME only";
    else if (has_sql && args.size() == 2)
      error = "a NAME or --sql, not both";
  }
  if (!error.empty())
    return usage_error("query", error);
  // The listing returns before the file is opened, so it does not depend on the database being
  // there.
  if (!has_sql && args.size() == 1) {
    for (const NamedQuery &q : named_queries())
      std::cout << q.name << "\n    " << q.summary << "\n";
    return 0;
  }
  // From here on sql holds the statement to run, whether it was typed or looked up.
  if (!has_sql) {
    const NamedQuery *q = find_query(args[1]);
    if (q == nullptr)
      return fail("query: no query named '" + args[1] + "' (vantro-sim query " + args[0] +
                  " lists them)");
    sql = q->sql;
  }
  std::unique_ptr<SurveyStore> db = SurveyStore::open(args[0], SurveyStore::Access::read, error);
  if (!db)
    return fail(error);
  if (!print_query(db->handle(), sql, json, std::cout, error))
    return fail(args[0] + ": " + error);
  return 0;
}

}  // namespace sim::survey
