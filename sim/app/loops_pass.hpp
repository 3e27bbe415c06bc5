// The survey of a run of functions for `loops`: the module's events on this
// thread, one function after another; each function's loops, and what they
// do, read on the decoding threads beside its decode (or on threads of their
// own when it was not decoded ahead); and the jumps that the analyzer could
// not follow. A worker process
// runs it over its share; a session of one runs it over all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "loop_survey.hpp"
#include "program.hpp"
#include "traits_pool.hpp"

namespace sim::app {

// A function with indirect jumps that the analyzer could not follow, and how
// many of its bytes are in no block (what only those jumps reach, and padding).
struct Unresolved {
  const Function *function;
  std::vector<ea_t> jumps;
  uint64_t bytes_in_no_block;
};

// What a run hands on, in the order of its functions.
struct PassSink {
  std::function<void(std::vector<PaintedLoop>)> loops;  // a function's loops, never empty
  std::function<void(Unresolved)> unresolved;
  std::function<void(Unresolved)> into_instructions;  // jumps into the middle of an instruction
  // After each function's module events; `done` counts the run's functions.
  std::function<void(size_t done)> after_function;
};

class LoopsPass {
 public:
  // with_traits says what each loop does (where the program has instructions),
  // on up to `traits_threads` threads; one large function's loops on up to
  // `split_threads` at once (TraitsPool).
  LoopsPass(Program &program, HostSession &session, bool with_traits, unsigned traits_threads,
            unsigned split_threads = 1);

  // Surveys fns in order. Every loop reaches sink.loops before run returns.
  // Throws SurveyMismatch where the module painted something else.
  void run(const std::vector<const Function *> &fns, const PassSink &sink);

 private:
  Program &program_;
  HostSession &session_;
  const analysis::InstructionFacts *instructions_;  // null: no traits
  unsigned traits_threads_, split_threads_;
  // For the functions that the decoding threads did not read ahead; made
  // on first need.
  std::optional<TraitsPool> traits_;
};

}  // namespace sim::app
