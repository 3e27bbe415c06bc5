// The closure's weak passes over what is not decoded yet: the admission of
// the starts that weaker sources propose, runs of pointers claimed as label
// tables, and likely starts in the bytes no function holds.
#include "discovery_closure.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "closure_leads.hpp"
#include "instruction_set.hpp"
#include "parallel_jobs.hpp"

namespace sim {

namespace {

// Gaps between functions swept per job for likely starts.
constexpr size_t gaps_per_job = 64;

// How many candidates are decoded at once: the ones after a batch are checked
// against what it admitted before they cost a decoding.
constexpr size_t admission_batch = 256;

// Candidates looked up per job before any is checked one by one.
constexpr size_t candidates_per_job = 8192;

}  // namespace

std::vector<uint32_t> DiscoveryClosure::admit(std::vector<uint32_t> candidates,
                                              FunctionSource source, bool at_seams) {
  const auto began = std::chrono::steady_clock::now();
  // A known start is never admitted, and admitting only adds starts: those
  // are dropped first, on every thread (a large image takes the addresses of
  // most of its functions).
  std::vector<char> known(candidates.size(), 0);
  for_each_span(candidates.size(), candidates_per_job, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      known[i] = table.has(candidates[i]);
  });
  size_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!known[i])
      candidates[kept++] = candidates[i];
  candidates.resize(kept);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // A pointer may also land in the decoded code of a function whose extent is
  // assumed, right after a call and its filler: that call never returns, and
  // the code after it is another routine.
  const bool splits = source == FunctionSource::relocation ||
                      source == FunctionSource::code_address ||
                      source == FunctionSource::data_pointer;
  // The code after such a call is no longer its holder's, whether or not the
  // candidate is admitted.
  auto free_start = [&](uint32_t ea) {
    if (!outside_functions(ea)) {
      if (!at_seams && (!splits || !follows_a_call(ea)))
        return false;
      if (table.has(ea) || !inside_open_code(ea))
        return false;
      cut_open_code(ea);
    }
    // A label is a symbol too: where no code runs, it may start a routine
    // inside the span that the symbols before it leave.
    // Another routine's code takes the address: a routine, not a case of
    // the unresolved jumps before it.
    const bool taken_by_another =
        source == FunctionSource::code_address &&
        std::binary_search(taken_elsewhere.begin(), taken_elsewhere.end(), ea);
    return (source == FunctionSource::symbol || !table.inside_given(ea)) &&
           (taken_by_another || !after_unresolved(ea)) && set.padding_length(image, ea) == 0 &&
           decode_at(image, ea).has_value();
  };
  auto clean = [&](uint32_t start, const FunctionFlow &flow, const flow_leads &leads) {
    if (flow.own_block_count == 0 || flow.blocks[0].start != start ||
        !set.flow_looks_compiled(image, flow))
      return false;
    const uint32_t end = table.open_end(start);
    for (int b = 0; b < flow.own_block_count; ++b) {
      const FlowBlock &block = flow.blocks[static_cast<size_t>(b)];
      const Instruction *last = last_instruction(flow, block.end);
      if (!last)
        return false;
      const ExitKind kind = set.exit_kind(image, last->address, nullptr);
      // A call that never returns runs on through the filler after it.
      const Instruction *before_filler = last;
      while (before_filler > flow.instructions.data() && before_filler->address > block.start &&
             set.padding_length(image, before_filler->address) != 0)
        --before_filler;
      const ExitKind last_kind = set.exit_kind(image, before_filler->address, nullptr);
      const bool falls_out = std::any_of(
          block.successors.begin(), block.successors.end(),
          [&](int s) { return flow.blocks[static_cast<size_t>(s)].start == block.end &&
                              block.end >= end; });
      if (falls_out && last_kind != ExitKind::call)
        return false;
      if (block.successors.empty() && (kind == ExitKind::plain || kind == ExitKind::branch))
        return false;
    }
    auto own_middle = [&](uint32_t ea) {
      const Instruction *holder = last_instruction(flow, ea + 1);
      return holder && holder->address != ea && ea < holder->end();
    };
    // A call may land right after a call that never returns (see run).
    for (uint32_t target : leads.calls)
      if ((!lands_well(target) && !follows_a_call(target)) || own_middle(target))
        return false;
    // A jump back into the bytes just before it, where no function starts,
    // goes to the rest of a function that it is a piece of.
    const FunctionTable::Entry *below = table.before(start);
    for (uint32_t target : leads.jumps)
      if (!lands_well(target) || target == 0 ||
          (target < start && !table.has(target) && (!below || below->start < target)))
        return false;
    return true;
  };

  std::vector<uint32_t> admitted;
  for (size_t from = 0; from < candidates.size();) {
    std::vector<uint32_t> batch;
    for (; from < candidates.size() && batch.size() < admission_batch; ++from)
      if (free_start(candidates[from]))
        batch.push_back(candidates[from]);
    std::vector<ImageFunction> functions;
    functions.reserve(batch.size());
    for (uint32_t start : batch)
      functions.push_back(table.as_candidate(start));
    std::vector<FunctionFlow> flows(batch.size());
    std::vector<flow_leads> leads(batch.size());
    for_each_job_costliest_first(extents_of(functions), 64, [&](size_t i) {
      flows[i] = analyze_function(image, functions[i], false);
      leads[i] = leads_of(image, flows[i], true);
    });
    stats.candidates_tried += batch.size();
    for (size_t i = 0; i < batch.size(); ++i) {
      // One admitted before it in this batch may hold it by now.
      if (!free_start(batch[i]))
        continue;
      if (!clean(batch[i], flows[i], leads[i])) {
        ++stats.candidates_refused;
        continue;
      }
      table.add(batch[i], "", source);
      open_blocks[batch[i]] = {std::move(leads[i].own_blocks), leads[i].unresolved,
                                       leads[i].first_unresolved};
      admitted.push_back(batch[i]);
      ++stats.found[static_cast<size_t>(source)];
    }
  }
  stats.analyze_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return admitted;
}

std::vector<uint32_t> DiscoveryClosure::claim_label_tables(std::vector<CodePointer> pointers,
                                                           std::vector<CodePointer> *runs) {
  constexpr size_t shortest_table = 3;
  // An image's pointers come in order, each place once: then they are as
  // sorting would leave them, and a large image's are not sorted again.
  auto by_place = [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; };
  auto out_of_order = [](const CodePointer &a, const CodePointer &b) { return a.at >= b.at; };
  if (std::adjacent_find(pointers.begin(), pointers.end(), out_of_order) != pointers.end())
    std::sort(pointers.begin(), pointers.end(), by_place);
  const uint32_t stride = image.bitness == 64 ? 8 : 4;
  // The function whose assumed extent holds target past its start, where no
  // function starts; none otherwise.
  auto label_holder = [&](uint32_t target) -> open_code * {
    const FunctionTable::Entry *holder = table.before(target);
    if (!holder || holder->exact || holder->start == target)
      return nullptr;
    auto code = open_blocks.find(holder->start);
    return code != open_blocks.end() ? &code->second : nullptr;
  };
  // A weak pass's start may be a piece of code that a table of routines
  // follows: only a stronger one's unresolved jumps claim aligned targets.
  auto found_by_weak_pass = [&](uint32_t target) {
    const FunctionSource source = table.before(target)->source;
    return source == FunctionSource::relocation || source == FunctionSource::code_address ||
           source == FunctionSource::data_pointer || source == FunctionSource::gap_scan;
  };
  std::vector<uint32_t> rest;
  for (size_t from = 0; from < pointers.size();) {
    size_t to = from + 1;
    while (to < pointers.size() && pointers[to].at == pointers[to - 1].at + stride)
      ++to;
    open_code *holder = to - from >= shortest_table ? label_holder(pointers[from].target) : nullptr;
    // Its labels: its jumps went unresolved, or its decoded code runs at one
    // of them and not all are on the routines' alignment (as a table of
    // routines that one flow ran through is).
    uint32_t last = 0;
    bool inside = false, aligned = true;
    for (size_t i = from; holder && i < to; ++i) {
      const uint32_t target = pointers[i].target;
      if (label_holder(target) != holder)
        holder = nullptr;
      last = std::max(last, target);
      inside = inside || (holder && inside_blocks(holder->blocks, target));
      aligned = aligned && target % set.function_alignment() == 0;
    }
    if (holder && ((holder->unresolved && (!aligned || !found_by_weak_pass(last))) ||
                   (inside && !aligned))) {
      uint8_t length = 0;
      set.exit_kind(image, last, &length);
      holder->claimed_end = std::max(holder->claimed_end, last + std::max<uint32_t>(length, 1));
    } else if (runs && to - from >= shortest_table) {
      runs->insert(runs->end(), pointers.begin() + static_cast<std::ptrdiff_t>(from),
                   pointers.begin() + static_cast<std::ptrdiff_t>(to));
    } else {
      for (size_t i = from; i < to; ++i)
        rest.push_back(pointers[i].target);
    }
    from = to;
  }
  return rest;
}

std::vector<uint32_t> DiscoveryClosure::gap_candidates() const {
  std::vector<std::pair<uint32_t, uint32_t>> held;
  table.for_each_entry([&](const FunctionTable::Entry &entry) {
    if (entry.exact || entry.given) {
      held.emplace_back(entry.start, entry.exact ? entry.end : table.open_end(entry.start));
      return;
    }
    auto code = open_blocks.find(entry.start);
    if (code == open_blocks.end())
      return;
    if (code->second.unresolved && !code->second.blocks.empty())
      held.emplace_back(entry.start, code->second.reach());
    else
      held.insert(held.end(), code->second.blocks.begin(), code->second.blocks.end());
  });
  // In the table's order, which is mostly sorted already.
  if (!std::is_sorted(held.begin(), held.end()))
    std::sort(held.begin(), held.end());
  struct gap {
    const Segment *segment;
    uint32_t from, to;
  };
  std::vector<gap> gaps;
  for (const Segment &segment : image.segments) {
    if (!segment.executable || segment.stored == 0 || (image.format != "PE" && image.in_plt(segment.start)))
      continue;
    const uint32_t end = segment.start + segment.stored;
    auto next = std::lower_bound(held.begin(), held.end(), std::make_pair(segment.start, 0u));
    if (next != held.begin())
      --next;
    uint32_t ea = segment.start;
    for (; next != held.end() && next->first < end; ++next) {
      if (next->first > ea)
        gaps.push_back({&segment, ea, next->first});
      ea = std::max(ea, next->second);
    }
    if (ea < end)
      gaps.push_back({&segment, ea, end});
  }
  // Compilers and assemblers start routines on 16 bytes; code that is
  // not aligned so is only taken where it opens like a routine, right after
  // code that ends or filler. Each gap is swept alone, so the gaps are swept
  // on several threads and their candidates joined in address order.
  auto sweep = [&](const gap &bytes, std::vector<uint32_t> &candidates) {
    bool after_end = true;
    for (uint32_t ea = bytes.from; ea < bytes.to;) {
      // The gap lies in the segment's stored bytes.
      const uint8_t byte = bytes.segment->data[ea - bytes.segment->start];
      if (byte == 0x00 || byte == 0xCC) {
        ++ea;
        after_end = true;
        continue;
      }
      if (const size_t filler = set.padding_length(image, ea)) {
        ea += static_cast<uint32_t>(filler);
        after_end = true;
        continue;
      }
      const bool opens = set.opens_like_a_routine(image, ea);
      if ((ea % 16 == 0 && (after_end || opens)) || (after_end && opens))
        candidates.push_back(ea);
      uint8_t length = 0;
      const ExitKind kind = set.exit_kind(image, ea, &length);
      if (kind == ExitKind::none) {
        ++ea;
        after_end = false;
        continue;
      }
      after_end = kind == ExitKind::stop || kind == ExitKind::jump || kind == ExitKind::indirect;
      ea += length;
    }
  };
  std::vector<std::vector<uint32_t>> found((gaps.size() + gaps_per_job - 1) / gaps_per_job);
  for_each_span(gaps.size(), gaps_per_job, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      sweep(gaps[i], found[from / gaps_per_job]);
  });
  std::vector<uint32_t> candidates;
  for (const std::vector<uint32_t> &part : found)
    candidates.insert(candidates.end(), part.begin(), part.end());
  return candidates;
}

}  // namespace sim
