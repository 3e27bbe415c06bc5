#include "loop_survey.hpp"

#include <algorithm>
#include <set>

namespace sim::app {

std::vector<PaintedLoop> survey_function(HostSession &session, Database &db, const Function &fn) {
  const std::vector<BlockSpec> chart = db.chart_of(fn, FC_NOEXT);
  std::vector<PaintedLoop> loops;
  std::set<std::vector<ea_t>> seen;
  for (const BlockSpec &b : chart) {
    if (b.start >= b.end || b.start < fn.start || b.start >= fn.end)
      continue;
    session.move(b.start);
    const std::set<ea_t> painted = session.painted_addresses();
    if (painted.empty())
      continue;
    std::vector<ea_t> key(painted.begin(), painted.end());
    if (!seen.insert(key).second)
      continue;
    PaintedLoop loop;
    loop.function = &fn;
    loop.painted = std::move(key);
    std::vector<std::pair<ea_t, ea_t>> ranges;
    for (size_t i = 0; i < chart.size(); ++i)
      if (chart[i].start < chart[i].end && painted.count(chart[i].start)) {
        loop.blocks.push_back(static_cast<int>(i));
        ranges.emplace_back(chart[i].start, chart[i].end);
      }
    std::sort(ranges.begin(), ranges.end());
    for (const auto &r : ranges) {
      if (!loop.ranges.empty() && r.first <= loop.ranges.back().second)
        loop.ranges.back().second = std::max(loop.ranges.back().second, r.second);
      else
        loop.ranges.push_back(r);
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

void sort_largest_first(std::vector<PaintedLoop> &loops) {
  std::stable_sort(loops.begin(), loops.end(), [](const PaintedLoop &a, const PaintedLoop &b) {
    if (a.painted.size() != b.painted.size())
      return a.painted.size() > b.painted.size();
    if (a.blocks.size() != b.blocks.size())
      return a.blocks.size() > b.blocks.size();
    return a.painted.front() < b.painted.front();
  });
}

}  // namespace sim::app
