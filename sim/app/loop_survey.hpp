// Every loop of a function as the module paints it: the cursor goes to each
// block's start, and each distinct painted set is one loop.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "host_session.hpp"

namespace sim::app {

struct PaintedLoop {
  const Function *function = nullptr;
  std::vector<int> blocks;                    // whose start is painted, ascending
  std::vector<ea_t> painted;                  // ascending: the instruction heads
  std::vector<std::pair<ea_t, ea_t>> ranges;  // the blocks' [start, end), merged
};

// The loops of fn, in the order first met.
std::vector<PaintedLoop> survey_function(HostSession &session, Database &db, const Function &fn);

// Largest first: more painted items, then more blocks, then lower address.
void sort_largest_first(std::vector<PaintedLoop> &loops);

}  // namespace sim::app
