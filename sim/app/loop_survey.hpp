// Every loop of a function as the module paints it. The host finds the
// strongly connected components of the function's chart itself, moves the
// cursor to one block of each component that is a loop, and checks that the
// module paints exactly that component's instructions. Each loop comes with
// its nest from the chart's loop-nesting forest, whose outermost loops must be
// those components.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "host_session.hpp"
#include "loop_nest.hpp"

namespace sim::app {

struct PaintedLoop {
  const Function *function = nullptr;
  std::vector<int> blocks;                    // the component's blocks, ascending
  std::vector<ea_t> painted;                  // ascending: the instruction heads
  std::vector<std::pair<ea_t, ea_t>> ranges;  // the blocks' [start, end), merged
  // The component as the outermost loop of the forest, then the loops inside
  // it, depth first (LoopNest::nest).
  std::vector<sim::view::LoopFacts> forest;
};

// The module painted something other than the loop around the cursor, or the
// loop forest's outermost loops are not the strongly connected components;
// what() names the function, the block and the difference.
class SurveyMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The strongly connected component of every block (successors outside the
// chart are ignored), numbered from 0; *count gets the number of components.
// No recursion: a chain of a million blocks costs no stack.
std::vector<int> strong_components(const std::vector<BlockSpec> &chart, int *count);

// The loops of fn, in the order of their first block that a cursor can select
// (the first block containing its start is itself, and fn is the function
// there). Throws SurveyMismatch when the module's painting or the forest
// differs. With instructions, each loop of the forest says what it does.
// When the database's plan read fn ahead with survey_reader, what it read
// is used (and *traits_read says whether it read traits), so that only the
// module's moves are left for this thread.
std::vector<PaintedLoop> survey_function(HostSession &session, Database &db, const Function &fn,
                                         const analysis::InstructionFacts *instructions = nullptr,
                                         bool *traits_read = nullptr);

// What survey_function needs of each function before its moves, read on the
// decoding threads (Database::plan); with instructions, what each loop does.
// instructions must outlive the plan and answer from several threads at once.
FunctionReader survey_reader(const analysis::InstructionFacts *instructions);

}  // namespace sim::app
