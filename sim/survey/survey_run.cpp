/*
 * Surveys a corpus from the walk over its paths to the closing summary. Files are filtered by
 * shard, hashed and grouped by content, so that one child process answers for all copies of an
 * image. Contents the store already has get only their file rows; the others go through a pool of
 * children, and judge_child turns each child's end into a verdict that decides what is written.
 * The flag interrupted_by is shared by all stages: the signal handler sets it, and the loops that
 * hash files and run children stop when they see it.
 */
#include "survey_run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>

#include "corpus_walk.hpp"
#include "file_hash.hpp"
#include "survey_progress.hpp"

namespace sim::survey {

namespace {

// Zero means no signal so far. The type is one that a handler may write, and the number is kept
// for the final message.
volatile sig_atomic_t interrupted_by = 0;

// Only stores the number, since little else may be done inside a signal handler.
void on_interrupt(int signal) { interrupted_by = signal; }

// Ctrl-C, a kill or a closed terminal stop the survey between files: what is
// written stays, what is in flight goes. No SA_RESTART, so that a wait for the
// children returns at once.
class InterruptGuard {
 public:
  // The flag is cleared first, so that a signal from an earlier run does not stop this one. The
  // former handlers are saved here and put back by the destructor, whichever way run_survey
  // returns.
  InterruptGuard() {
    interrupted_by = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < SIGNALS.size(); ++i)
      sigaction(SIGNALS[i], &action, &saved_[i]);
  }
  ~InterruptGuard() {
    for (size_t i = 0; i < SIGNALS.size(); ++i)
      sigaction(SIGNALS[i], &saved_[i], nullptr);
  }

 private:
  static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
};

// Ignores line ends at the tail, so "a\nb\n" gives "b": the last character kept is at 2, the
// newline before it at 1. Text of nothing but line ends gives an empty string.
std::string last_line(const std::string &text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos)
    return "";
  const size_t start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The child's error line without what the row says already.
std::string reason_of(const std::string &line, const std::string &path) {
  // The prefixes come off in the order in which they are written, the program's name and then the
  // path. "vantro-sim: /a/x.so: bad header" becomes "bad header", and a line with neither prefix
  // keeps its words.
  std::string reason = line;
  const std::string host = "vantro-sim: ";
  if (reason.compare(0, host.size(), host) == 0)
    reason.erase(0, host.size());
  if (reason.compare(0, path.size() + 2, path + ": ") == 0)
    reason.erase(0, path.size() + 2);
  reason.erase(0, reason.find_first_not_of(" \t"));
  return reason;
}

// Searches the whole of the child's error text and not just its last line, as the sign may come
// before other messages.
bool mentions_memory(const std::string &err) {
  // A thread whose stack finds no room fails with EAGAIN.
  for (const char *sign : {"bad_alloc", "Cannot allocate memory", "out of memory", "MemoryError",
                           "Resource temporarily unavailable"})
    if (err.find(sign) != std::string::npos)
      return true;
  return false;
}

std::string mib_text(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The %g format drops trailing zeros: 30 gives "30 s" and 1.5 gives "1.5 s".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The images of this shard, each with its content's hash: from the database
// when the file's size and time are those it had, else read, on `jobs`
// threads. Files that cannot be read are dropped and counted.
struct HashedFiles {
  // The three vectors share one index, so they must grow together.
  std::vector<FileRow> rows;  // ascending by path
  std::vector<const CorpusFile *> files;
  std::vector<bool> changed;  // the path had another content before
  size_t unreadable = 0;
};

// The store is asked only in this first loop, on the calling thread; the worker threads see
// nothing but paths and hashes.
HashedFiles hash_files(const std::vector<const CorpusFile *> &images, SurveyStore &store,
                       size_t jobs) {
  std::vector<FileRow> rows(images.size());
  std::vector<size_t> to_hash;
  std::vector<std::string> before(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    rows[i] = {images[i]->path, "", images[i]->size, images[i]->mtime_ns};
    const std::optional<FileRow> known = store.file_row(images[i]->path);
    if (known)
      before[i] = known->sha256;
    if (known && known->size == rows[i].size && known->mtime_ns == rows[i].mtime_ns)
      rows[i].sha256 = known->sha256;
    else
      to_hash.push_back(i);
  }
  // Each thread draws the next index from the counter, so no file is hashed twice. Each writes
  // only its own element of rows, which no longer changes size, so no lock is needed.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k; (k = next++) < to_hash.size() && interrupted_by == 0;) {
      std::string error;
      rows[to_hash[k]].sha256 = file_sha256(rows[to_hash[k]].path, error);
    }
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works too: with 8 jobs and 3 files, two
  // threads are started. With nothing to hash, none is.
  for (size_t t = 1; t < std::min(jobs, to_hash.size()); ++t)
    threads.emplace_back(work);
  work();
  for (std::thread &t : threads)
    t.join();
  HashedFiles hashed;
  for (size_t i = 0; i < images.size(); ++i) {
    // An empty hash marks a row that got no content, and it is left out of all three lists.
    if (rows[i].sha256.empty()) {
      ++hashed.unreadable;
      continue;
    }
    // This must come before the next line, which moves the row and its hash away. A path the
    // database did not know has an empty earlier hash and counts as new, not changed.
    hashed.changed.push_back(!before[i].empty() && before[i] != rows[i].sha256);
    hashed.rows.push_back(std::move(rows[i]));
    hashed.files.push_back(images[i]);
  }
  return hashed;
}

// One content to survey: its files, the least path first.
struct Pending {
  std::vector<FileRow> files;
  // Points into the corpus that run_survey holds, which must outlive every Pending. It names the
  // same file as files.front(), since both come from the first row seen with this content.
  const CorpusFile *first = nullptr;
  bool changed = false;
};

// Children killed from outside are counted apart from the failures, because nothing is written for
// them. The map keeps the causes in alphabetical order for the summary.
struct Tally {
  size_t surveyed = 0, interrupted = 0;
  uint64_t loops = 0, bytes = 0;
  std::map<std::string, size_t> failures;  // by cause
  size_t failed() const {
    size_t n = 0;
    for (const auto &[cause, count] : failures)
      n += count;
    return n;
  }
};

// The path is an argument of its own, so blanks in it need no quoting. A thread count of 0 leaves
// the option out.
std::vector<std::string> child_command(const SurveyOptions &options, const std::string &path) {
  std::vector<std::string> argv = {options.child, "loops", "--json", path};
  if (!options.module.empty()) {
    argv.push_back("--module");
    argv.push_back(options.module);
  }
  if (options.child_threads > 0) {
    argv.push_back("--threads");
    argv.push_back(std::to_string(options.child_threads));
  }
  return argv;
}

// Runs the children and writes what each answers; false when the survey had
// to stop (the child cannot run, the database cannot be written).
bool survey_pending(const SurveyOptions &options, const std::vector<Pending> &pending,
                    SurveyStore &store, Tally &tally) {
  // Only one file of each content is counted, as only one is surveyed, so the progress line
  // measures the children's work and not the copies.
  uint64_t total_bytes = 0;
  for (const Pending &p : pending)
    total_bytes += p.first->size;
  ChildPool pool(options.limits);
  SurveyProgress progress(pending.size(), total_bytes, stderr);
  size_t next = 0, ended = 0;
  // Each round refills the pool up to the job limit, takes the children that have ended and
  // redraws the progress line. An interrupt ends the loop with a true result, so the caller has to
  // test interrupted_by itself.
  while ((next < pending.size() || pool.running() > 0) && interrupted_by == 0) {
    while (next < pending.size() && pool.running() < options.jobs) {
      std::string error;
      // The index passed here comes back as the result's tag, which is how an answer finds its
      // entry although children end in any order.
      if (!pool.start(next, child_command(options, pending[next].first->path), error)) {
        // The progress line has no newline at its end, so it is erased before a message is
        // printed.
        progress.clear();
        std::cerr << "vantro-sim: survey: " << error << "\n";
        return false;
      }
      ++next;
    }
    for (const ChildResult &result : pool.wait(250)) {
      const Pending &p = pending[result.tag];
      // Counted before the verdict, so that a child killed from outside still moves the progress
      // forward.
      ++ended;
      tally.bytes += p.first->size;
      // The path has to be set before judge_child runs, because reason_of removes it from the
      // child's error line.
      BinaryRow row;
      row.path = p.files.front().path;
      row.sha256 = p.files.front().sha256;
      row.format = p.first->format;
      row.size = p.first->size;
      row.seconds = result.seconds;
      ImageReport report;
      const ChildVerdict verdict = judge_child(result, options.limits, row, report);
      if (verdict == ChildVerdict::broken) {
        progress.clear();
        std::cerr << "vantro-sim: survey: " << row.error << "\n";
        return false;
      }
      // No row is written, so a later run finds the content missing and surveys it again.
      if (verdict == ChildVerdict::interrupted) {
        ++tally.interrupted;
        continue;
      }
      std::string error;
      const bool surveyed = verdict == ChildVerdict::surveyed;
      // A failed child is stored too, with its cause and no report. All files with this content
      // are handed over in the same call.
      if (!store.add_binary(row, surveyed ? &report : nullptr, p.files, error)) {
        progress.clear();
        std::cerr << "vantro-sim: " << error << "\n";
        return false;
      }
      if (surveyed) {
        ++tally.surveyed;
        tally.loops += static_cast<uint64_t>(report.loop_count);
      } else {
        ++tally.failures[row.failure];
      }
    }
    progress.update(ended, tally.bytes, tally.loops, tally.failed());
  }
  progress.clear();
  return true;
}

// Killed children are not in the first number. With 5 done, 2 crashes and 1 timeout the line says
// "8 surveyed", "5 done" and "3 failed (2 crash, 1 timeout)".
void print_summary(const Tally &tally, double seconds, std::ostream &out) {
  char took[32];
  format_duration(seconds, took, sizeof took);
  out << "survey: " << tally.surveyed + tally.failed() << " surveyed in " << took << ": "
      << tally.surveyed << " done with " << tally.loops << " loops, " << tally.failed()
      << " failed";
  if (!tally.failures.empty()) {
    out << " (";
    const char *separator = "";
    for (const auto &[cause, count] : tally.failures) {
      out << separator << count << " " << cause;
      separator = ", ";
    }
    out << ")";
  }
  if (tally.interrupted > 0)
    out << "; " << tally.interrupted << " killed from outside, not written (run again to survey "
        << (tally.interrupted == 1 ? "it" : "them") << ")";
  out << "\n";
}

}  // namespace

// The order of the tests matters, since one ending can fit several of them. Every failed verdict
// sets both failure and error in the row; broken sets only the error, as that row is never stored.
ChildVerdict judge_child(const ChildResult &result, const ChildLimits &limits, BinaryRow &row,
                         ImageReport &report) {
  const std::string line = last_line(result.err);
  const int status = result.wait_status;
  // Tested before the signals, because a child stopped for its time may have ended by a signal
  // that would be read below as an interruption.
  if (result.timed_out) {
    row.failure = "timeout";
    row.error = "over the time limit of " + seconds_text(limits.timeout_seconds);
    return ChildVerdict::failed;
  }
  // Comes before the signal test, as an uncaught bad_alloc ends in an abort that would otherwise
  // count as a crash. It applies only when a limit was set, and a child that exited with 0 is
  // judged by its output whatever it printed.
  if (limits.max_memory != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
      mentions_memory(result.err)) {
    row.failure = "memory";
    row.error = "over the memory limit of " + mib_text(limits.max_memory) + " (" +
                reason_of(line, row.path) + ")";
    return ChildVerdict::failed;
  }
  if (WIFSIGNALED(status)) {
    // These signals usually come from outside and say nothing about the image. Others, such as
    // SIGSEGV or SIGABRT, are put down to the child itself.
    switch (WTERMSIG(status)) {
      case SIGKILL:
      case SIGTERM:
      case SIGINT:
      case SIGHUP:
      case SIGQUIT:
        return ChildVerdict::interrupted;
      default:
        break;
    }
    row.failure = "crash";
    row.error = wait_status_text(status) + (line.empty() ? "" : ": " + reason_of(line, row.path));
    return ChildVerdict::failed;
  }
  // The status alone is not enough, since a child may exit with 127 for its own reasons; the text
  // must match too. This stops the whole survey, as the other children would be started from the
  // same executable.
  if (WEXITSTATUS(status) == 127 &&
      line.find("cannot run the survey's child") != std::string::npos) {
    row.error = reason_of(line, row.path);
    return ChildVerdict::broken;
  }
  if (WEXITSTATUS(status) != 0) {
    row.failure = "refused";
    row.error = line.empty() ? wait_status_text(status) : reason_of(line, row.path);
    return ChildVerdict::failed;
  }
  std::string error;
  // On failure the report may be partly filled, which is why survey_pending passes it on only for
  // a surveyed verdict.
  if (!parse_loops_json(result.out, report, error)) {
    row.failure = "output";
    row.error = error;
    return ChildVerdict::failed;
  }
  return ChildVerdict::surveyed;
}

int run_survey(const SurveyOptions &options, std::ostream &out) {
  const auto started = std::chrono::steady_clock::now();
  InterruptGuard guard;
  // A path mistyped makes no database.
  const Corpus corpus = walk_corpus(options.roots);
  if (!corpus.missing.empty()) {
    std::cerr << "vantro-sim: " << corpus.missing.front() << ": no such file or directory\n";
    return 1;
  }
  std::string error;
  std::unique_ptr<SurveyStore> store =
      SurveyStore::open(options.db_path, SurveyStore::Access::write, error);
  if (!store) {
    std::cerr << "vantro-sim: " << error << "\n";
    return 1;
  }
  // Shards are chosen by path before anything is hashed, so each shard reads only its own files.
  // The pointers stay valid because the corpus is const and lives until the function returns.
  std::vector<const CorpusFile *> images;
  for (const CorpusFile &f : corpus.images)
    if (shard_of(f.path, options.shard_count) == options.shard_index)
      images.push_back(&f);
  out << "survey: " << corpus.files << " files, " << corpus.images.size() << " images; skipped "
      << corpus.not_images << " that are not ELF or PE images";
  if (corpus.links_out > 0)
    out << " and " << corpus.links_out << " links out of the tree";
  if (corpus.unreadable > 0)
    out << "; " << corpus.unreadable << " unreadable";
  if (options.shard_count > 1)
    out << "; shard " << options.shard_index + 1 << " of " << options.shard_count << ": "
        << images.size() << " images";
  out << "\n";
  out.flush();

  const HashedFiles hashed = hash_files(images, *store, options.jobs);
  std::map<std::string, Pending> by_content;
  for (size_t i = 0; i < hashed.rows.size(); ++i) {
    // The first file seen with a content stands for it, and the rest join its list. One changed
    // path is enough to mark the whole group as changed.
    Pending &p = by_content[hashed.rows[i].sha256];
    if (p.first == nullptr)
      p.first = hashed.files[i];
    p.files.push_back(hashed.rows[i]);
    p.changed = p.changed || hashed.changed[i];
  }
  std::vector<FileRow> known;
  std::vector<Pending> pending;
  // Moving a group out leaves its key in the map, so by_content.size() still counts every content
  // in the lines below.
  for (auto &[sha256, p] : by_content) {
    if (store->has_binary(sha256))
      known.insert(known.end(), p.files.begin(), p.files.end());
    else
      pending.push_back(std::move(p));
  }
  // Largest first, so that the longest child does not start last and run on
  // alone; then by path: a run and its resumption go the same way.
  std::sort(pending.begin(), pending.end(), [](const Pending &a, const Pending &b) {
    if (a.first->size != b.first->size)
      return a.first->size > b.first->size;
    return a.first->path < b.first->path;
  });
  // These files need no child, so their rows are written before the long part begins and survive
  // an interrupt during it.
  if (!store->add_files(known, error)) {
    std::cerr << "vantro-sim: " << error << "\n";
    return 1;
  }
  // Ten files with seven contents make 3 copies. If 4 of the seven are pending and 1 of those is
  // changed, the line below reports 3 already there and 4 to survey, 3 new and 1 changed.
  const size_t copies = hashed.rows.size() - by_content.size();
  const size_t changed = static_cast<size_t>(
      std::count_if(pending.begin(), pending.end(), [](const Pending &p) { return p.changed; }));
  out << "survey: " << by_content.size() - pending.size() << " already in " << options.db_path
      << ", " << pending.size() << " to survey (" << pending.size() - changed << " new, " << changed
      << " changed)";
  if (copies > 0)
    out << "; " << copies << " files the same as another";
  if (hashed.unreadable > 0)
    out << "; " << hashed.unreadable << " unreadable";
  out << "; " << options.jobs << (options.jobs == 1 ? " job" : " jobs") << "\n";
  out.flush();

  Tally tally;
  const bool went_on = interrupted_by == 0 && survey_pending(options, pending, *store, tally);
  // Skipped after an interrupt or a stop, when some files have not yet been given their new
  // content.
  if (went_on && interrupted_by == 0 && store->remove_orphans(error) < 0) {
    std::cerr << "vantro-sim: " << error << "\n";
    return 1;
  }
  // Printed even when the survey stopped early, so that the work already written is accounted for.
  print_summary(tally,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                out);
  out.flush();
  // Tested before went_on, which is still true when an interrupt ended the loop over the children.
  if (interrupted_by != 0) {
    std::cerr << "vantro-sim: survey: interrupted by signal " << interrupted_by << " ("
              << strsignal(interrupted_by) << "); " << options.db_path
              << " holds every file finished, run again to resume\n";
    return 1;
  }
  return went_on ? 0 : 1;
}

}  // namespace sim::survey
