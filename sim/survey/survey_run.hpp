// One survey of a corpus into a database: walk, hash, skip what the database
// has, then each new content in a child `vantro-sim loops --json`, a few at a
// time, each result written in its own transaction as it comes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "child_pool.hpp"
#include "survey_store.hpp"

namespace sim::survey {

struct SurveyOptions {
  std::vector<std::string> roots;
  std::string db_path;
  size_t jobs = 1;
  ChildLimits limits;
  size_t shard_index = 0, shard_count = 1;  // this run takes shard_index of shard_count, from 0
  std::string module;                       // for the child's --module; empty: its default
  // The child program; empty: this executable. Its arguments are always
  // `loops --json FILE [--module PATH] [--threads N]`.
  std::string child;
  // Each child's --threads, its share of the threads (its worker processes
  // follow it); 0: none given.
  unsigned child_threads = 0;
};

// What the parent makes of a child that ended.
enum class ChildVerdict {
  surveyed,     // the report is in `report`
  failed,       // the file's failure is in the row: one error row
  interrupted,  // killed from outside (a signal the file did not cause): not written
  broken,       // the child could not run at all: the survey stops
};
ChildVerdict judge_child(const ChildResult &result, const ChildLimits &limits, BinaryRow &row,
                         ImageReport &report);

// Runs the survey; the summary on out, errors on stderr; answers the exit
// status (0 also when files failed: they are rows; 1 when interrupted or the
// database cannot be written).
int run_survey(const SurveyOptions &options, std::ostream &out);

}  // namespace sim::survey
