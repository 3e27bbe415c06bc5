#include "loop_survey.hpp"

#include <algorithm>
#include <exception>

#include "kernel.hpp"
#include "loop_forest.hpp"

namespace sim::app {

namespace {

bool in_range(int n, size_t count) { return n >= 0 && static_cast<size_t>(n) < count; }

// The first block that contains ea: the one a cursor at ea selects.
std::vector<int> cursor_blocks(const std::vector<BlockSpec> &chart) {
  // Blocks sorted by start; the first containing block of a start is the
  // lowest-numbered block that covers it, found among blocks starting at or
  // below it. Charts from the analyzer are disjoint, so this is the block itself.
  std::vector<int> chosen(chart.size(), -1);
  std::vector<int> order(chart.size());
  for (size_t b = 0; b < chart.size(); ++b)
    order[b] = static_cast<int>(b);
  const bool disjoint = [&] {
    std::vector<int> by_start = order;
    const auto starts_below = [&](int a, int b) { return chart[a].start < chart[b].start; };
    // The analyzer's blocks come by start already: no sort for them.
    if (!std::is_sorted(by_start.begin(), by_start.end(), starts_below))
      std::sort(by_start.begin(), by_start.end(), starts_below);
    for (size_t i = 0; i + 1 < by_start.size(); ++i) {
      const BlockSpec &a = chart[by_start[i]], &b = chart[by_start[i + 1]];
      if (a.start < a.end && b.start < a.end)
        return false;
    }
    return true;
  }();
  for (size_t b = 0; b < chart.size(); ++b) {
    if (chart[b].start >= chart[b].end)
      continue;
    if (disjoint) {
      chosen[b] = static_cast<int>(b);
      continue;
    }
    // Hand-made charts may overlap: ask as the module does, in block order.
    for (size_t c = 0; c < chart.size(); ++c)
      if (chart[c].start <= chart[b].start && chart[b].start < chart[c].end) {
        chosen[b] = static_cast<int>(c);
        break;
      }
  }
  return chosen;
}

std::string mismatch_text(const Function &fn, int block, ea_t at, const std::vector<ea_t> &want,
                          const std::vector<std::pair<ea_t, bgcolor_t>> &got) {
  std::string text = fn.name + ": cursor at " + hex(at) + " (block " + std::to_string(block) +
                     "): the module painted " + std::to_string(got.size()) +
                     " items, the loop there has " + std::to_string(want.size());
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i].first)
    ++i;
  if (i < want.size() && (i >= got.size() || want[i] < got[i].first))
    text += "; first unpainted " + hex(want[i]);
  else if (i < got.size())
    text += "; first painted outside it " + hex(got[i].first);
  return text;
}

bool is_loop(const std::vector<int> &size, const std::vector<char> &looping, int c) {
  return size[static_cast<size_t>(c)] > 1 || looping[static_cast<size_t>(c)];
}

// The forest's outermost loops must be exactly the components that hold a
// cycle: the same sets of blocks, none left out.
void check_forest(const Function &fn, const std::vector<BlockSpec> &chart,
                  const std::vector<int> &component, const std::vector<int> &size,
                  const std::vector<char> &looping, const sim::analysis::LoopForest &forest) {
  const auto block_text = [&](int b) {
    return fn.name + ": block " + std::to_string(b) + " at " +
           hex(chart[static_cast<size_t>(b)].start) + ": ";
  };
  std::vector<char> matched(size.size(), 0);
  for (const int root : forest.roots()) {
    const sim::analysis::IntRange blocks = forest.blocks(root);
    const int header = forest.header(root);
    const int c = component[static_cast<size_t>(header)];
    const auto stray = std::find_if(blocks.begin(), blocks.end(),
                                    [&](int b) { return component[static_cast<size_t>(b)] != c; });
    if (stray != blocks.end())
      throw SurveyMismatch(block_text(*stray) +
                           "in the loop forest's outermost loop with header block " +
                           std::to_string(header) + ", outside its strongly connected component");
    if (!is_loop(size, looping, c) ||
        blocks.size() != static_cast<size_t>(size[static_cast<size_t>(c)]))
      throw SurveyMismatch(block_text(header) + "the loop forest's outermost loop there has " +
                           std::to_string(blocks.size()) +
                           " blocks, its strongly connected component " +
                           std::to_string(size[static_cast<size_t>(c)]) +
                           (is_loop(size, looping, c) ? "" : " and no cycle"));
    matched[static_cast<size_t>(c)] = 1;
  }
  for (size_t b = 0; b < chart.size(); ++b)
    if (is_loop(size, looping, component[b]) && !matched[static_cast<size_t>(component[b])])
      throw SurveyMismatch(block_text(static_cast<int>(b)) +
                           "on a cycle, but in no outermost loop of the loop forest");
}

}  // namespace

std::vector<int> strong_components(const std::vector<BlockSpec> &chart, int *count) {
  const size_t n = chart.size();
  constexpr int UNSEEN = -1;
  std::vector<int> index(n, UNSEEN), low(n, 0), component(n, UNSEEN);
  std::vector<int> stack;
  struct Frame {
    int node;
    size_t next;
  };
  std::vector<Frame> frames;
  int next_index = 0, components = 0;
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != UNSEEN)
      continue;
    const int r = static_cast<int>(root);
    index[r] = low[r] = next_index++;
    stack.push_back(r);
    frames.push_back({r, 0});
    while (!frames.empty()) {
      Frame &top = frames.back();
      const int u = top.node;
      const std::vector<int> &successors = chart[u].successors;
      if (top.next < successors.size()) {
        const int w = successors[top.next++];
        if (!in_range(w, n))
          continue;
        if (index[w] == UNSEEN) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          frames.push_back({w, 0});
        } else if (component[w] == UNSEEN) {
          low[u] = std::min(low[u], index[w]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty())
        low[frames.back().node] = std::min(low[frames.back().node], low[u]);
      if (low[u] != index[u])
        continue;
      int w;
      do {
        w = stack.back();
        stack.pop_back();
        component[w] = components;
      } while (w != u);
      ++components;
    }
  }
  *count = components;
  return component;
}

namespace {

// A function's loops as read from its chart before any cursor moves: the
// blocks a cursor may select, in chart order, each with its component, and
// the painted loop of every such component.
struct LoopPlan {
  struct Cursor {
    int block;
    int component;
  };
  std::vector<Cursor> cursors;
  std::vector<int> loop_of_component;  // an index into loops, or -1
  std::vector<PaintedLoop> loops;
};

LoopPlan plan_loops(const Function &fn, const std::vector<BlockSpec> &chart,
                    const sim::view::LoopNest &nest) {
  LoopPlan plan;
  int count = 0;
  const std::vector<int> component = strong_components(chart, &count);
  std::vector<int> size(static_cast<size_t>(count), 0);
  std::vector<char> looping(static_cast<size_t>(count), 0);
  for (size_t b = 0; b < chart.size(); ++b) {
    ++size[component[b]];
    const std::vector<int> &s = chart[b].successors;
    if (std::find(s.begin(), s.end(), static_cast<int>(b)) != s.end())
      looping[component[b]] = 1;
  }
  check_forest(fn, chart, component, size, looping, nest.forest());
  const std::vector<int> chosen = cursor_blocks(chart);
  plan.loop_of_component.assign(static_cast<size_t>(count), -1);
  for (size_t b = 0; b < chart.size(); ++b) {
    const BlockSpec &block = chart[b];
    if (chosen[b] < 0 || block.start < fn.start || block.start >= fn.end)
      continue;
    const int c = component[chosen[b]];
    if (!is_loop(size, looping, c))
      continue;
    plan.cursors.push_back({static_cast<int>(b), c});
    if (plan.loop_of_component[c] >= 0)
      continue;
    plan.loop_of_component[c] = static_cast<int>(plan.loops.size());
    PaintedLoop loop;
    loop.function = &fn;
    // The forest's outermost loop is the component (checked above): its
    // blocks, unlike a scan of the chart, cost only the loop's size.
    const int root = nest.outermost(nest.forest().loop_of(chosen[b]));
    const sim::analysis::IntRange members = nest.forest().blocks(root);
    std::vector<int> blocks(members.begin(), members.end());
    std::sort(blocks.begin(), blocks.end());
    for (const int i : blocks)
      if (chart[i].start < chart[i].end) {
        loop.blocks.push_back(i);
        loop.ranges.emplace_back(chart[i].start, chart[i].end);
        const sim::view::HeadRange heads = nest.heads(i);
        loop.painted.insert(loop.painted.end(), heads.begin(), heads.end());
      }
    loop.forest = nest.nest(root);
    std::sort(loop.painted.begin(), loop.painted.end());
    loop.painted.erase(std::unique(loop.painted.begin(), loop.painted.end()), loop.painted.end());
    std::vector<std::pair<ea_t, ea_t>> &ranges = loop.ranges;
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<ea_t, ea_t>> merged;
    for (const auto &r : ranges) {
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    ranges = std::move(merged);
    plan.loops.push_back(std::move(loop));
  }
  return plan;
}

// What a decoding thread planned of one function, or what stopped it.
class SurveyReading : public FunctionReading {
 public:
  const analysis::InstructionFacts *instructions = nullptr;
  LoopPlan plan;
  std::exception_ptr failure;
};

bool same_items(const std::vector<std::pair<ea_t, bgcolor_t>> &got, const std::vector<ea_t> &want) {
  return got.size() == want.size() &&
         std::equal(got.begin(), got.end(), want.begin(),
                    [](const std::pair<ea_t, bgcolor_t> &g, ea_t w) { return g.first == w; });
}

}  // namespace

FunctionReader survey_reader(const analysis::InstructionFacts *instructions) {
  return [instructions](const DecodedFunction &decoded) -> std::unique_ptr<FunctionReading> {
    auto reading = std::make_unique<SurveyReading>();
    reading->instructions = instructions;
    try {
      const sim::view::LoopNest nest(decoded.chart, decoded.heads, instructions);
      reading->plan = plan_loops(decoded.function, decoded.chart, nest);
    } catch (...) {
      reading->failure = std::current_exception();
    }
    return reading;
  };
}

std::vector<PaintedLoop> survey_function(HostSession &session, Database &db, const Function &fn,
                                         const analysis::InstructionFacts *instructions,
                                         bool *traits_read) {
  if (traits_read != nullptr)
    *traits_read = false;
  const std::vector<BlockSpec> *view = db.chart_view(fn, FC_NOEXT);
  if (view == nullptr)
    return {};
  // Everything the moves need is taken from the chart first: a move asks
  // for charts again, and the view lasts only until then.
  const auto plan_from_database = [&](const analysis::InstructionFacts *facts) {
    const std::vector<BlockSpec> &chart = *db.chart_view(fn, FC_NOEXT);
    const sim::view::LoopNest nest(db, chart, facts);
    return plan_loops(fn, chart, nest);
  };
  auto *read = dynamic_cast<SurveyReading *>(db.reading(fn));
  if (read != nullptr && read->failure)
    std::rethrow_exception(read->failure);
  LoopPlan own;
  LoopPlan *plan = read != nullptr ? &read->plan : &own;
  if (read == nullptr)
    own = plan_from_database(instructions);
  else if (traits_read != nullptr)
    *traits_read = read->instructions != nullptr;
  std::vector<LoopPlan::Cursor> visits;
  std::vector<char> visited(plan->loop_of_component.size(), 0);
  for (const LoopPlan::Cursor &cursor : plan->cursors) {
    if (visited[cursor.component])
      continue;
    if (db.find_function((*view)[cursor.block].start) != &fn)
      continue;  // a function nested in this one answers there
    visited[cursor.component] = 1;
    visits.push_back(cursor);
  }
  // The moves need the starts only: the chart itself may change under them.
  std::vector<ea_t> starts;
  for (const LoopPlan::Cursor &v : visits)
    starts.push_back((*view)[v.block].start);
  std::vector<PaintedLoop> loops;
  loops.reserve(visits.size());
  for (size_t i = 0; i < visits.size(); ++i) {
    session.move(starts[i]);
    const std::vector<std::pair<ea_t, bgcolor_t>> got = session.painted();
    PaintedLoop *want = &plan->loops[plan->loop_of_component[visits[i].component]];
    if (!same_items(got, want->painted) && plan != &own) {
      // The decoding thread saw only this function's instructions; the
      // database's marks (another function's code inside this one) decide.
      own = plan_from_database(read->instructions);
      plan = &own;
      want = &plan->loops[plan->loop_of_component[visits[i].component]];
    }
    if (!same_items(got, want->painted))
      throw SurveyMismatch(mismatch_text(fn, visits[i].block, starts[i], want->painted, got));
    loops.push_back(std::move(*want));
  }
  return loops;
}

}  // namespace sim::app
