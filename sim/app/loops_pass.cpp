#include "loops_pass.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace sim::app {

namespace {

constexpr uint64_t trim_after_code_bytes = uint64_t{4} << 20;

uint64_t bytes_in_no_block(Database &db, const Function &fn) {
  const std::vector<BlockSpec> *chart = db.chart_view(fn, FC_NOEXT);
  std::vector<std::pair<ea_t, ea_t>> covered;
  if (chart != nullptr)
    for (const BlockSpec &b : *chart)
      if (b.start < b.end)
        covered.emplace_back(std::max(b.start, fn.start), std::min(b.end, fn.end));
  std::sort(covered.begin(), covered.end());
  uint64_t in_blocks = 0;
  ea_t reached = fn.start;
  for (const auto &[start, end] : covered) {
    const ea_t from = std::max(start, reached);
    if (end > from) {
      in_blocks += end - from;
      reached = end;
    }
  }
  return fn.end > fn.start ? (fn.end - fn.start) - in_blocks : 0;
}

}  // namespace

LoopsPass::LoopsPass(Program &program, HostSession &session, bool with_traits,
                     unsigned traits_threads, unsigned split_threads)
    : program_(program),
      session_(session),
      instructions_(with_traits ? program.instructions() : nullptr),
      traits_threads_(traits_threads),
      split_threads_(split_threads) {}

void LoopsPass::run(const std::vector<const Function *> &fns, const PassSink &sink) {
  Database &db = program_.db();
  // The decoding threads read each function's loops, and what they do,
  // beside decoding it: the module's events, on this one, are the pace.
  db.plan(fns, survey_reader(instructions_));
  const auto add_loops = [&](std::vector<PaintedLoop> loops) {
    if (!loops.empty())
      sink.loops(std::move(loops));
  };
  uint64_t code_since_trim = 0;
  try {
    for (size_t i = 0; i < fns.size(); ++i) {
      bool traits_read = false;
      std::vector<PaintedLoop> loops = survey_function(session_, db, *fns[i], nullptr, &traits_read);
      // Functions not read ahead have what their loops do read on threads of
      // their own, in order with the rest.
      if (instructions_ != nullptr && !traits_read && !loops.empty()) {
        if (!traits_)
          traits_.emplace(*instructions_, traits_threads_, 256, split_threads_);
        const std::vector<BlockSpec> *chart = db.chart_view(*fns[i], FC_NOEXT);
        traits_->add(chart ? *chart : std::vector<BlockSpec>{}, std::move(loops), add_loops);
      } else if (!loops.empty()) {
        if (traits_)
          traits_->finish(add_loops);
        add_loops(std::move(loops));
      }
      std::vector<ea_t> jumps = db.unresolved_jumps(*fns[i]);
      if (!jumps.empty())
        sink.unresolved({fns[i], std::move(jumps), bytes_in_no_block(db, *fns[i])});
      jumps = db.jumps_into_instructions(*fns[i]);
      if (!jumps.empty())
        sink.into_instructions({fns[i], std::move(jumps), bytes_in_no_block(db, *fns[i])});
      if (sink.after_function)
        sink.after_function(i + 1);
      // The decoding threads' heaps keep what large functions took until
      // told; telling them is madvise calls and TLB shootdowns, so once per
      // few MiB of code surveyed (what those heaps grow with), not per
      // thousand functions, most of them small.
      code_since_trim += fns[i]->end > fns[i]->start ? fns[i]->end - fns[i]->start : 0;
      if (code_since_trim >= trim_after_code_bytes) {
        malloc_trim(0);
        code_since_trim = 0;
      }
    }
  } catch (...) {
    // The decoding threads read the program's instructions: they stop
    // before whoever catches this lets the program go.
    db.plan({});
    throw;
  }
  if (traits_)
    traits_->finish(add_loops);
}

}  // namespace sim::app
