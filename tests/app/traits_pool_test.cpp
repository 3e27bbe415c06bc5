// The pool reads the same traits as a nest read in place, and hands the
// functions back in the order they were queued, whatever the threads and the
// window.
#include "traits_pool.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "loop_nest.hpp"
#include "program.hpp"

namespace sim::app {
namespace {

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : ",") + item;
  return text;
}

// Each loop's tags, trip count, conditions (and which exit takes which),
// calls and walks in one line.
std::string traits_text(const analysis::LoopTraits &t) {
  std::string exits, walks;
  for (const uint32_t c : t.exit_condition)
    exits += std::to_string(c) + ",";
  for (const analysis::MemoryWalk &w : t.walks)
    walks += w.operand + "/" + std::to_string(w.stride) + ",";
  return joined(t.tags) + "|" + (t.trip_count ? std::to_string(*t.trip_count) : "-") + "|" +
         joined(t.conditions) + "|" + exits + "|" + joined(t.calls) + "|" + walks;
}

TEST(TraitsPool, SameTraitsAsInPlaceAndInOrder) {
  std::stringstream list(TRAITS_EXAMPLES);
  std::string path;
  ASSERT_TRUE(std::getline(list, path, '|'));
  std::string error;
  std::unique_ptr<Program> program = Program::open(path, error);
  ASSERT_NE(program, nullptr) << error;
  const analysis::InstructionFacts *facts = program->instructions();
  ASSERT_NE(facts, nullptr);
  struct Setting {
    unsigned threads;
    size_t window;
    unsigned split_threads = 1;  // with split_from 0: every function of loops split
  };
  // No thread at all: what an address-space limit may leave. Split, each
  // thread's finder reads other loops first than the one in place did.
  for (const Setting setting : {Setting{0, 3}, Setting{1, 1}, Setting{3, 2}, Setting{4, 64},
                                Setting{0, 1, 3}, Setting{2, 4, 8}}) {
    std::vector<std::string> want, got;
    {
      TraitsPool pool(*facts, setting.threads, setting.window, setting.split_threads,
                      setting.split_threads > 1 ? 0 : TraitsPool::split_from_size);
      const auto done = [&](std::vector<PaintedLoop> loops) {
        for (const PaintedLoop &loop : loops)
          for (const sim::view::LoopFacts &f : loop.forest)
            got.push_back(loop.function->name + ":" + traits_text(f.traits));
      };
      for (const Function *fn : program->db().functions_by_start()) {
        const std::vector<BlockSpec> chart = program->db().chart_of(*fn, FC_NOEXT);
        const sim::view::LoopNest plain(program->db(), chart);
        const sim::view::LoopNest read(program->db(), chart, facts);
        std::vector<PaintedLoop> loops;
        for (const int root : plain.forest().roots()) {
          PaintedLoop loop;
          loop.function = fn;
          loop.forest = plain.nest(root);
          for (const sim::view::LoopFacts &f : read.nest(root))
            want.push_back(fn->name + ":" + traits_text(f.traits));
          loops.push_back(std::move(loop));
        }
        if (!loops.empty())
          pool.add(chart, std::move(loops), done);
      }
      pool.finish(done);
    }
    EXPECT_EQ(got, want) << setting.threads << " threads, window " << setting.window << ", split "
                         << setting.split_threads;
    EXPECT_GE(want.size(), 12u);
  }
}

}  // namespace
}  // namespace sim::app
