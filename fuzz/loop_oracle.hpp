// Brute-force answers for the fuzzers: reachability by closure over a small
// chart, and the loop at an address read straight off the definition.
#pragma once

#include <vector>

#include "gdl.hpp"
#include "loop_types.hpp"

namespace oracle {

// reach[a][b]: b can be reached from a in one or more steps, over successor
// numbers of the chart only.
inline std::vector<std::vector<bool>> closure(const flow_chart_t &fc) {
  const int n = static_cast<int>(fc.blocks.size());
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (int b = 0; b < n; ++b)
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < n)
        reach[b][t] = true;
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      if (reach[i][k])
        for (int j = 0; j < n; ++j)
          if (reach[k][j])
            reach[i][j] = true;
  return reach;
}

inline int cursor_block(const flow_chart_t &fc, ea_t ea) {
  for (size_t i = 0; i < fc.blocks.size(); ++i)
    if (fc.blocks[i].start <= ea && ea < fc.blocks[i].end)
      return static_cast<int>(i);
  return -1;
}

inline intset_t loop_at(const flow_chart_t &fc, const std::vector<std::vector<bool>> &reach,
                        ea_t ea) {
  intset_t loop;
  const int c = cursor_block(fc, ea);
  if (c < 0)
    return loop;
  for (int b = 0; b < static_cast<int>(fc.blocks.size()); ++b)
    if (b == c ? reach[c][c] : reach[c][b] && reach[b][c])
      loop.insert(b);
  return loop;
}

inline intset_t loop_at(const flow_chart_t &fc, ea_t ea) { return loop_at(fc, closure(fc), ea); }

}  // namespace oracle
