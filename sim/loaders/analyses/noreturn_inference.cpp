#include "noreturn_inference.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "instruction_set.hpp"
#include "noreturn_names.hpp"
#include "parallel_jobs.hpp"
#include "worker_threads.hpp"

namespace sim {

namespace {

// A reason names at most this many callees; more are "another routine".
constexpr size_t named_callees = 3;

bool known_noreturn(const Image &image, uint32_t ea) {
  return image.noreturn_reason(ea) || named_noreturn(image, ea);
}

// Whether the flow, decoded with the functions known never to return so far,
// has no way back to its caller.
bool never_comes_back(const Image &image, const FunctionFlow &flow) {
  if (flow.own_block_count == 0 || flow.returns)
    return false;
  for (size_t b = flow.own_block_count; b < flow.blocks.size(); ++b)
    if (!known_noreturn(image, flow.blocks[b].start))
      return false;
  return true;
}

// How a reason names a routine: without the stub's or the slot's decoration.
std::string plain_name(std::string name) {
  for (const char *suffix : {"@plt", "@got"}) {
    const std::string tail = suffix;
    if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      name.resize(name.size() - tail.size());
  }
  if (name.compare(0, 6, "__imp_") == 0)
    name.erase(0, 6);
  return name;
}

std::string either(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return text;
}

// The last instruction of each own block that ends the path there, decoded
// with its text.
std::vector<Instruction> path_ends(const Image &image, const FunctionFlow &flow) {
  std::vector<Instruction> ends;
  for (int b = 0; b < flow.own_block_count; ++b) {
    const FlowBlock &block = flow.blocks[b];
    if (!block.successors.empty())
      continue;
    auto after = std::lower_bound(flow.instructions.begin(), flow.instructions.end(), block.end,
                                  [](const Instruction &i, uint32_t ea) { return i.address < ea; });
    if (after == flow.instructions.begin())
      continue;
    if (std::optional<Instruction> last = decode_at(image, std::prev(after)->address))
      ends.push_back(std::move(*last));
  }
  return ends;
}

// A call whose callee the instruction's text names.
bool is_call(const Image &image, const Instruction &instruction) {
  return instruction_set_of(image).exit_kind(image, instruction.address, nullptr) ==
             ExitKind::call &&
         !instruction.names.empty();
}

// "every path calls luaD_throw", "every path calls abort or ends in ud2",
// "every path loops forever": from the ends of the flow's paths.
std::string reason_of(const Image &image, const FunctionFlow &flow) {
  std::vector<std::string> callees, traps;
  auto add = [](std::vector<std::string> &to, std::string name) {
    if (std::find(to.begin(), to.end(), name) == to.end())
      to.push_back(std::move(name));
  };
  for (const Instruction &last : path_ends(image, flow)) {
    if (is_call(image, last))
      add(callees, plain_name(last.names.front().second));
    else
      add(traps, last.text.substr(0, last.text.find(' ')));
  }
  for (size_t b = flow.own_block_count; b < flow.blocks.size(); ++b)
    add(callees, plain_name(address_name(image, flow.blocks[b].start)));
  if (callees.size() > named_callees) {
    callees.resize(named_callees);
    callees.push_back("another routine that never returns");
  }
  if (callees.empty() && traps.empty())
    return "every path loops forever";
  std::string reason = "every path";
  if (!callees.empty())
    reason += " calls " + either(callees);
  if (!traps.empty())
    reason += (callees.empty() ? " ends in " : " or ends in ") + either(traps);
  return reason;
}

}  // namespace

std::vector<std::pair<uint32_t, std::string>> noreturn_calls(const Image &image,
                                                             const FunctionFlow &flow) {
  std::vector<std::pair<uint32_t, std::string>> calls;
  for (const Instruction &last : path_ends(image, flow)) {
    if (!is_call(image, last))
      continue;
    const std::string *inferred = image.noreturn_reason(last.names.front().first);
    calls.emplace_back(last.address, inferred ? *inferred : "known by name");
  }
  return calls;
}

call_summary summarize(const FunctionFlow &flow, uint32_t start, std::vector<uint32_t> callees) {
  call_summary summary;
  summary.start = start;
  summary.returns = flow.returns || flow.own_block_count == 0;
  for (size_t b = flow.own_block_count; b < flow.blocks.size(); ++b)
    summary.exits.push_back(flow.blocks[b].start);
  summary.callees = std::move(callees);
  return summary;
}

namespace {

// The call graph of the summaries (calls and exits alike) and the search over
// it. Functions are numbered by their summary's position.
class noreturn_search {
 public:
  noreturn_search(Image &image, std::vector<call_summary> given)
      : image(image), summaries(std::move(given)) {
    // The calls as compressed rows of 32-bit numbers, and (in run) the same
    // backwards: a large image has millions of calls. Each span of rows is
    // made on a thread of its own.
    const size_t n = summaries.size();
    // Numbered by a search of the starts alone, which stay in the cache
    // where the summaries would not.
    starts.resize(n);
    for (size_t f = 0; f < n; ++f)
      starts[f] = summaries[f].start;
    callee_start.assign(n + 1, 0);
    named.assign(n, 0);
    const std::vector<ImageFunction> &functions = image.functions;
    std::vector<std::vector<uint32_t>> span_rows((n + rows_per_job - 1) / rows_per_job);
    for_each_span(n, rows_per_job, [&](size_t from, size_t to) {
      std::vector<uint32_t> &rows = span_rows[from / rows_per_job];
      std::vector<uint32_t> row;
      // The image's functions ascend as the summaries do: walked beside them.
      auto function = std::lower_bound(
          functions.begin(), functions.end(), starts[from],
          [](const ImageFunction &candidate, uint32_t ea) { return candidate.start < ea; });
      for (size_t f = from; f < to; ++f) {
        while (function != functions.end() && function->start < starts[f])
          ++function;
        // As Image::function_at finds it: one that holds its start.
        const bool starts_here = function != functions.end() && function->start == starts[f] &&
                                 function->contains(starts[f]);
        named[f] = named_noreturn(image, starts[f], starts_here ? &*function : nullptr);
        row.clear();
        for (const std::vector<uint32_t> *edges : {&summaries[f].callees, &summaries[f].exits})
          for (uint32_t to : *edges)
            if (const size_t callee = number_of(to); callee != npos)
              row.push_back(static_cast<uint32_t>(callee));
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        rows.insert(rows.end(), row.begin(), row.end());
        callee_start[f + 1] = static_cast<uint32_t>(row.size());  // its length, for now
      }
    });
    for (size_t f = 0; f < n; ++f)
      callee_start[f + 1] += callee_start[f];
    callee_to.reserve(callee_start[n]);
    for (std::vector<uint32_t> &rows : span_rows) {
      callee_to.insert(callee_to.end(), rows.begin(), rows.end());
      std::vector<uint32_t>().swap(rows);
    }
  }

  size_t run() {
    // Which functions may never return, judged on many threads: nothing
    // changes while they judge. The cycles of calls are numbered on a
    // thread of their own meanwhile: only the recursive functions' judgement
    // needs them, and it comes last.
    const size_t n = summaries.size();
    std::vector<char> first(n, 0);
    {
      joined_threads numbering = run_beside(n >= functions_worth_a_thread,
                                            [this](unsigned) { number_components(); });
      number_callers();
      for_each_span(n, rows_per_job, [&](size_t from, size_t to) {
        for (size_t f = from; f < to; ++f)
          first[f] = ends_here(f);
      });
    }
    for_each_span(n, rows_per_job, [&](size_t from, size_t to) {
      for (size_t f = from; f < to; ++f)
        first[f] = first[f] || returns_only_by_recursion(f);
    });
    std::vector<size_t> candidates;
    for (size_t f = 0; f < n; ++f)
      if (first[f])
        add_component(f, candidates);
    // The rounds read only the summaries' starts. Two small vectors a
    // function: freed after the search they cost as long as its last rounds,
    // which leave most threads idle.
    auto free_lists = [this](unsigned) {
      for (call_summary &summary : summaries) {
        std::vector<uint32_t>().swap(summary.exits);
        std::vector<uint32_t>().swap(summary.callees);
      }
    };
    joined_threads freeing = run_beside(n >= functions_worth_a_thread, free_lists);
    size_t added = 0;
    while (!candidates.empty()) {
      const std::vector<size_t> found = round(std::move(candidates));
      added += found.size();
      candidates.clear();
      for (size_t f : found)
        for (uint32_t k = caller_start[f]; k < caller_start[f + 1]; ++k)
          if (!known_never_to_return(caller_from[k]))
            add_component(caller_from[k], candidates);
    }
    return added;
  }

 private:
  static constexpr size_t npos = SIZE_MAX;
  static constexpr size_t small_cycle = 64;
  // Functions per job: a small image's few thousand are still shared out.
  static constexpr size_t rows_per_job = 1024;

  // Function f is known never to return: named so, or found so.
  bool known_never_to_return(size_t f) const {
    return named[f] || image.noreturn_reason(summaries[f].start) != nullptr;
  }

  // Function f is a first candidate when either holds (see run): none of
  // its paths returns from inside and every exit never returns...
  bool ends_here(size_t f) const {
    const call_summary &s = summaries[f];
    return !named[f] && !s.returns &&
           std::all_of(s.exits.begin(), s.exits.end(),
                       [&](uint32_t ea) { return known_noreturn(image, ea); });
  }

  // ... or it is recursive and calls a routine named never to return: it may
  // return only through its recursion, and is tried with its cycle. Needs
  // the components.
  bool returns_only_by_recursion(size_t f) const {
    const call_summary &s = summaries[f];
    if (named[f])
      return false;
    const bool recursive =
        component_size[component[f]] > 1 ||
        std::binary_search(callee_to.begin() + callee_start[f],
                           callee_to.begin() + callee_start[f + 1], static_cast<uint32_t>(f));
    return recursive && std::any_of(s.callees.begin(), s.callees.end(),
                                    [&](uint32_t ea) { return named_noreturn(image, ea); });
  }

  // The callee rows backwards: caller_start and caller_from.
  void number_callers() {
    const size_t n = summaries.size();
    caller_start.assign(n + 1, 0);
    for (uint32_t g : callee_to)
      ++caller_start[g + 1];
    for (size_t f = 0; f < n; ++f)
      caller_start[f + 1] += caller_start[f];
    caller_from.resize(callee_to.size());
    std::vector<uint32_t> filled(caller_start.begin(), caller_start.end() - 1);
    for (size_t f = 0; f < n; ++f)
      for (uint32_t k = callee_start[f]; k < callee_start[f + 1]; ++k)
        caller_from[filled[callee_to[k]]++] = static_cast<uint32_t>(f);
  }

  size_t number_of(uint32_t start) const {
    auto found = std::lower_bound(starts.begin(), starts.end(), start);
    return found != starts.end() && *found == start ? size_t(found - starts.begin()) : npos;
  }

  // The candidate and, when it lies on a small cycle of calls, the cycle's
  // other functions: each may return only through another. A large cycle (an
  // interpreter's evaluation loop) is not decoded whole for each candidate:
  // there the candidate alone is taken never to return.
  void add_component(size_t f, std::vector<size_t> &candidates) const {
    candidates.push_back(f);
    if (component_size[component[f]] == 1 || component_size[component[f]] > small_cycle)
      return;
    for (size_t g : component_members[component[f]])
      if (g != f)
        candidates.push_back(g);
  }

  // Strongly connected components of the call graph (Tarjan's, with an
  // explicit stack: a chain of calls must not grow the thread's stack).
  void number_components() {
    const size_t n = summaries.size();
    component.assign(n, npos);
    std::vector<size_t> index(n, npos), low(n, 0), stack;
    std::vector<char> on_stack(n, 0);
    struct frame {
      size_t f;
      uint32_t next;  // the next of its callees, into callee_to
    };
    std::vector<frame> calls_stack;
    size_t counter = 0;
    for (size_t root = 0; root < n; ++root) {
      if (index[root] != npos)
        continue;
      auto enter = [&](size_t f) {
        index[f] = low[f] = counter++;
        stack.push_back(f);
        on_stack[f] = 1;
        calls_stack.push_back({f, callee_start[f]});
      };
      enter(root);
      while (!calls_stack.empty()) {
        frame &top = calls_stack.back();
        if (top.next < callee_start[top.f + 1]) {
          const size_t g = callee_to[top.next++];
          if (index[g] == npos)
            enter(g);
          else if (on_stack[g])
            low[top.f] = std::min(low[top.f], index[g]);
          continue;
        }
        const size_t f = top.f;
        calls_stack.pop_back();
        if (!calls_stack.empty())
          low[calls_stack.back().f] = std::min(low[calls_stack.back().f], low[f]);
        if (low[f] != index[f])
          continue;
        const size_t id = component_size.size();
        component_size.push_back(0);
        component_members.emplace_back();
        for (size_t g = npos; g != f;) {
          g = stack.back();
          stack.pop_back();
          on_stack[g] = 0;
          component[g] = id;
          ++component_size[id];
          component_members[id].push_back(g);
        }
        // Only small cycles are ever taken whole.
        if (component_size[id] == 1 || component_size[id] > small_cycle)
          std::vector<size_t>().swap(component_members[id]);
      }
    }
  }

  // Takes the candidates as never returning, decodes them, and drops those
  // that still return, then decodes again only the ones that reach a dropped
  // one, until the rest hold. Returns those, now in image.noreturn_functions
  // with their reasons.
  std::vector<size_t> round(std::vector<size_t> candidates) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](size_t f) { return known_never_to_return(f); }),
                     candidates.end());
    std::map<uint32_t, std::string> &known = image.noreturn_functions;
    for (size_t f : candidates)
      known.emplace(summaries[f].start, std::string());
    std::vector<size_t> assumed = candidates, to_decode = candidates;
    // The reason of each kept function, from its last decoding: a flow
    // depends on what is known of its callees and exits alone, and a
    // function is decoded again whenever one of them is dropped, so its last
    // flow is the one it has once the round is over.
    std::unordered_map<size_t, std::string> last_reason;
    while (!to_decode.empty()) {
      std::vector<char> holds(to_decode.size(), 0);
      std::vector<std::string> reasons(to_decode.size());
      for_each_job_costliest_first(extents_of(to_decode), 16, [&](size_t i) {
        const FunctionFlow flow = flow_of(to_decode[i]);
        holds[i] = never_comes_back(image, flow);
        if (holds[i])
          reasons[i] = reason_of(image, flow);
      });
      std::vector<size_t> dropped;
      for (size_t i = 0; i < to_decode.size(); ++i)
        if (!holds[i]) {
          dropped.push_back(to_decode[i]);
          known.erase(summaries[to_decode[i]].start);
        } else {
          last_reason[to_decode[i]] = std::move(reasons[i]);
        }
      std::vector<size_t> kept;
      std::set_difference(assumed.begin(), assumed.end(), dropped.begin(), dropped.end(),
                          std::back_inserter(kept));
      assumed = std::move(kept);
      to_decode.clear();
      for (size_t f : dropped)
        for (uint32_t k = caller_start[f]; k < caller_start[f + 1]; ++k)
          if (std::binary_search(assumed.begin(), assumed.end(), size_t(caller_from[k])))
            to_decode.push_back(caller_from[k]);
      std::sort(to_decode.begin(), to_decode.end());
      to_decode.erase(std::unique(to_decode.begin(), to_decode.end()), to_decode.end());
    }
    // Reasons are set last: until the round is over, a function that is
    // assumed never to return has none.
    for (size_t f : assumed)
      known[summaries[f].start] = std::move(last_reason[f]);
    return assumed;
  }

  // What decoding each of the functions fs costs, by its extent.
  std::vector<uint32_t> extents_of(const std::vector<size_t> &fs) const {
    std::vector<uint32_t> extents;
    extents.reserve(fs.size());
    for (size_t f : fs) {
      const ImageFunction *function = image.function_at(summaries[f].start);
      extents.push_back(function ? function->end - function->start : 0);
    }
    return extents;
  }

  FunctionFlow flow_of(size_t f) const {
    const ImageFunction *function = image.function_at(summaries[f].start);
    if (!function || function->start != summaries[f].start)
      return {};
    return analyze_function(image, *function, false);
  }

  Image &image;
  std::vector<call_summary> summaries;
  std::vector<uint32_t> starts;  // of the summaries
  // Function f calls (or passes control to) callee_to[callee_start[f] ..
  // callee_start[f + 1]), ascending; caller_from holds the same backwards.
  std::vector<uint32_t> callee_start, callee_to;
  std::vector<uint32_t> caller_start, caller_from;
  std::vector<char> named;  // of each function: named never to return
  std::vector<size_t> component;  // of each function
  std::vector<size_t> component_size;
  std::vector<std::vector<size_t>> component_members;  // of small cycles only
};

}  // namespace

size_t infer_noreturn(Image &image, std::vector<call_summary> summaries) {
  noreturn_search search(image, std::move(summaries));
  return search.run();
}

}  // namespace sim
