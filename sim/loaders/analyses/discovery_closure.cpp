#include "discovery_closure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <iterator>
#include <thread>

#include "closure_leads.hpp"
#include "instruction_set.hpp"
#include "parallel_jobs.hpp"
#include "routine_seams.hpp"

namespace sim {

namespace {

using span_list = std::vector<std::pair<uint32_t, uint32_t>>;

// The addresses gathered so far, ascending and each once; none are left.
std::vector<uint32_t> hand_out(std::vector<uint32_t> &gathered) {
  std::vector<uint32_t> out;
  out.swap(gathered);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The instructions from `from` on end exactly at `to`, the last a trap, a
// return or a call: the piece of code at `from` stops right before `to`.
bool ends_a_piece(const Image &image, uint32_t from, uint32_t to) {
  constexpr int longest_piece = 64;  // instructions
  const InstructionSet &set = instruction_set_of(image);
  ExitKind last = ExitKind::none;
  for (int n = 0; n < longest_piece && from < to; ++n) {
    uint8_t length = 0;
    last = set.exit_kind(image, from, &length);
    if (length == 0)
      return false;
    from += length;
  }
  return from == to && (last == ExitKind::stop || last == ExitKind::call);
}

// A wave's functions read from the table per job.
constexpr size_t functions_per_job = 4096;

// A wave of fewer functions than the table's size over this is small: its
// calls are checked against the table one by one (see run).
constexpr size_t small_wave_share = 64;

}  // namespace

std::vector<AheadDecoding> decode_ahead(const Image &image) {
  // At most this many: each takes a thread of its own.
  constexpr size_t most_ahead = 4;
  std::vector<AheadDecoding> decodings;
  if (image.format == "PE")
    return decodings;
  // As the table would give them before any other source: up to the
  // symbol's end or the next symbol's start, whichever is first.
  const std::vector<ImageFunction> &symbols = image.functions;
  std::vector<uint32_t> extents(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    const uint32_t next = i + 1 < symbols.size() ? symbols[i + 1].start : symbols[i].end;
    extents[i] = std::min(symbols[i].end, std::max(next, symbols[i].start)) - symbols[i].start;
  }
  for (const uint32_t i : outliers(extents, available_threads())) {
    if (decodings.size() == most_ahead)
      break;
    AheadDecoding decoding;
    decoding.function.start = symbols[i].start;
    decoding.function.end = symbols[i].start + extents[i];
    decoding.function.entries = symbols[i].entries;
    try {
      decoding.flow = std::async(std::launch::async, [&image, function = decoding.function] {
        return analyze_function(image, function, false);
      });
    } catch (const std::exception &) {
      break;  // no thread left: the closure decodes it
    }
    decodings.push_back(std::move(decoding));
  }
  return decodings;
}

FunctionFlow DiscoveryClosure::flow_of(const ImageFunction &function) {
  // Only the job of this very function touches its decoding: one per start.
  for (AheadDecoding &decoding : ahead)
    if (decoding.function.start == function.start && decoding.function.end == function.end &&
        decoding.function.entries == function.entries && decoding.flow.valid())
      return decoding.flow.get();
  return analyze_function(image, function, false);
}

bool DiscoveryClosure::inside_blocks(const std::vector<std::pair<uint32_t, uint32_t>> &blocks,
                                     uint32_t ea) {
  auto after = std::upper_bound(
      blocks.begin(), blocks.end(), ea,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &block) { return a < block.first; });
  return after != blocks.begin() && ea < std::prev(after)->second;
}

bool DiscoveryClosure::is_code(uint32_t ea) const {
  size_t available = 0;
  return image.code_at(ea, &available) && (image.format == "PE" || !image.in_plt(ea));
}

bool DiscoveryClosure::inside_open_code(uint32_t ea) const {
  const FunctionTable::Entry *holder = table.before(ea);
  if (!holder || holder->exact)
    return false;
  auto code = open_blocks.find(holder->start);
  return code != open_blocks.end() && inside_blocks(code->second.blocks, ea);
}

bool DiscoveryClosure::returns_into(uint32_t piece, uint32_t parent_start,
                                    uint32_t parent_end) const {
  const FunctionFlow flow = analyze_function(image, table.as_candidate(piece), false);
  for (size_t b = static_cast<size_t>(flow.own_block_count); b < flow.blocks.size(); ++b)
    if (flow.blocks[b].start > parent_start && flow.blocks[b].start < parent_end)
      return true;
  return false;
}

bool DiscoveryClosure::follows_a_call(uint32_t ea) const {
  const FunctionTable::Entry *holder = table.before(ea);
  if (!holder || holder->exact || holder->given || holder->start == ea)
    return false;
  auto code = open_blocks.find(holder->start);
  if (code == open_blocks.end())
    return false;
  const span_list &blocks = code->second.blocks;
  auto after = std::upper_bound(
      blocks.begin(), blocks.end(), ea,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &block) { return a < block.first; });
  if (after == blocks.begin() || ea >= std::prev(after)->second)
    return false;
  bool after_call = false;
  for (uint32_t at = std::prev(after)->first; at < ea;) {
    if (const size_t filler = set.padding_length(image, at)) {
      at += static_cast<uint32_t>(filler);
      continue;
    }
    uint8_t length = 0;
    after_call = set.exit_kind(image, at, &length) == ExitKind::call;
    if (length == 0)
      return false;
    at += length;
    if (at > ea)
      return false;
    if (!after_call && at < ea)
      continue;
  }
  return after_call;
}

bool DiscoveryClosure::follows_a_cold_call(uint32_t ea) const {
  const FunctionTable::Entry *holder = table.before(ea);
  return holder && holder->source == FunctionSource::tail_jump && !table.has(ea) &&
         follows_a_call(ea);
}

void DiscoveryClosure::cut_open_code(uint32_t ea) {
  const FunctionTable::Entry *holder = table.before(ea);
  if (!holder)
    return;
  auto code = open_blocks.find(holder->start);
  if (code == open_blocks.end())
    return;
  span_list &blocks = code->second.blocks;
  while (!blocks.empty() && blocks.back().first >= ea)
    blocks.pop_back();
  if (!blocks.empty() && blocks.back().second > ea)
    blocks.back().second = ea;
  code->second.claimed_end = std::min(code->second.claimed_end, ea);
  // Its unresolved jumps may all have been in the code cut off.
  if (code->second.first_unresolved >= ea)
    code->second.unresolved = false;
}

bool DiscoveryClosure::after_unresolved(uint32_t ea) const {
  const FunctionTable::Entry *holder = table.before(ea);
  if (!holder || holder->exact || holder->start == ea)
    return false;
  auto code = open_blocks.find(holder->start);
  if (code == open_blocks.end() || !code->second.unresolved || code->second.blocks.empty())
    return false;
  // Past what is known to be its own, a routine that opens as routines do is one.
  return ea < code->second.reach() || !set.opens_like_a_routine(image, ea);
}

// A target inside a function whose extent is only assumed starts a new one,
// unless that function's own decoded code runs there.
bool DiscoveryClosure::outside_functions(uint32_t target) const {
  return !table.has(target) && is_code(target) && !table.inside_exact(target) &&
         !inside_open_code(target);
}

// Where a candidate's call or jump may go: a known start, a PLT stub, or
// code that no function holds; a call also to address 0 (a weak routine that the static
// link left undefined, which the code tests for before the call).
bool DiscoveryClosure::lands_well(uint32_t target) const {
  if (table.has(target) || target == 0 || image.in_plt(target))
    return true;
  return is_code(target) && !table.inside_exact(target) && !inside_open_code(target) &&
         !table.inside_given(target);
}

void DiscoveryClosure::run(std::vector<uint32_t> wave) {
  const auto began = std::chrono::steady_clock::now();
  // A PE's import thunks are functions under the name they import.
  auto thunk_name = [&](uint32_t ea) {
    if (image.format != "PE")
      return Name();
    const auto imported = image.plt_entries.find(ea);
    return imported == image.plt_entries.end() ? Name() : imported->second;  // shared, not copied
  };
  while (!wave.empty()) {
    // A wave of a large image is every function at once. What decoding
    // takes of each is read from the table before any is decoded: the leads
    // are followed (which changes the table) while the others still decode.
    // Few functions have further entries: theirs are kept by position.
    std::vector<uint32_t> ends(wave.size());
    std::vector<char> open(wave.size());
    using entries_at = std::pair<size_t, std::vector<uint32_t>>;
    std::vector<std::vector<entries_at>> span_entries((wave.size() + functions_per_job - 1) /
                                                      functions_per_job);
    for_each_span(wave.size(), functions_per_job, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        ImageFunction function = table.as_analyzed(wave[i]);
        ends[i] = function.end;
        open[i] = !table.find(wave[i])->exact;
        if (!function.entries.empty())
          span_entries[from / functions_per_job].emplace_back(i, std::move(function.entries));
      }
    });
    std::vector<entries_at> further;
    for (std::vector<entries_at> &part : span_entries)
      std::move(part.begin(), part.end(), std::back_inserter(further));
    auto function_at = [&](size_t i) {
      ImageFunction function;
      function.start = wave[i];
      function.end = ends[i];
      auto held = std::lower_bound(further.begin(), further.end(), i,
                                   [](const entries_at &e, size_t at) { return e.first < at; });
      if (held != further.end() && held->first == i)
        function.entries = held->second;
      return function;
    };
    // A call to a start known when the wave began starts nothing new: the
    // table only grows while the wave is followed. A wave of every start
    // (they ascend, each once) is what the table knows. A small wave's few
    // calls are looked up in the table as they are followed instead: a copy
    // of every start costs more than they do.
    const bool whole_table = wave.size() == table.size();
    const bool small_wave = !whole_table && wave.size() * small_wave_share < table.size();
    const std::vector<uint32_t> known =
        whole_table ? wave : small_wave ? std::vector<uint32_t>() : table.starts();
    std::vector<uint32_t> extents(wave.size());
    for (size_t i = 0; i < wave.size(); ++i)
      extents[i] = ends[i] - wave[i];
    // In address order, not all the costliest first: the largest functions
    // decoded at once would add up to the peak of a large image. Only the few
    // that would hold up the wave's end (an interpreter's loop) go first, and
    // before all the functions whose extent is assumed: no lead is followed
    // before their decoded code is known.
    std::vector<uint32_t> order = outliers_first(extents, available_threads());
    std::stable_partition(order.begin(), order.end(), [&](uint32_t i) { return open[i] != 0; });
    const size_t open_count =
        static_cast<size_t>(std::count(open.begin(), open.end(), char{1}));
    std::vector<flow_leads> leads(wave.size());
    std::vector<call_summary> decoded(wave.size());
    std::vector<std::atomic<bool>> ready(wave.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto decode = [&](size_t i) {
      const ImageFunction function = function_at(i);
      const FunctionFlow flow = flow_of(function);
      leads[i] = leads_of(image, flow, open[i] != 0);
      for (const uint32_t target : leads[i].calls)
        if (small_wave || !std::binary_search(known.begin(), known.end(), target))
          leads[i].unknown_calls.push_back(target);
      decoded[i] = summarize(flow, function.start, {});
      ready[i].store(true, std::memory_order_release);
    };
    // Decodes the jobs in order, from any thread, until none is left.
    auto decode_rest = [&] {
      try {
        for (size_t k = next++; k < order.size(); k = next++)
          decode(order[k]);
      } catch (...) {
        failed = true;
        throw;
      }
    };
    // Waits until wave[i] is decoded, decoding others meanwhile; false when
    // a decoding failed (run_on_threads rethrows it).
    auto wait_for = [&](size_t i) {
      while (!ready[i].load(std::memory_order_acquire)) {
        if (failed)
          return false;
        const size_t k = next++;
        if (k < order.size())
          decode(order[k]);
        else
          std::this_thread::yield();
      }
      return true;
    };
    // A call into the decoded code of a function with an assumed extent,
    // right after a call there, shows that call never to return.
    auto callable = [&](uint32_t target) {
      if (outside_functions(target))
        return true;
      if (table.has(target) || !follows_a_call(target))
        return false;
      cut_open_code(target);
      return true;
    };
    std::vector<uint32_t> found;
    // Follows the leads of wave[i], once those of every function before it
    // have been followed.
    auto follow = [&](size_t i) {
      flow_leads &lead = leads[i];
      for (uint32_t target : lead.unknown_calls)
        if (callable(target) && table.add(target, thunk_name(target), FunctionSource::call)) {
          found.push_back(target);
          ++stats.found[static_cast<size_t>(FunctionSource::call)];
        }
      // A jump may also land on the filler after a function's end. Pieces
      // of a cold part (code that jumps back into the function it was split
      // from, or that ends in a trap or a call) that follow one another with
      // no start between are one function, the later pieces entries of its
      // chart.
      const FunctionTable::Entry *cold_part = nullptr;
      const FunctionTable::Entry *last_part = nullptr;
      for (uint32_t target : lead.jumps) {
        // Two pieces of one cold part that this function jumps to stay one.
        const FunctionTable::Entry *holder = table.before(target);
        const bool free = outside_functions(target);
        const bool own_cold_part =
            holder && std::find(lead.jumps.begin(), lead.jumps.end(), holder->start) != lead.jumps.end();
        if ((!free && (own_cold_part || !follows_a_cold_call(target))) ||
            !decode_at(image, target).has_value() ||
            set.padding_length(image, target) != 0)
          continue;
        if (!free)
          cut_open_code(target);
        const bool piece = returns_into(target, wave[i], ends[i]);
        const FunctionTable::Entry *around = table.before(target);
        if ((piece && cold_part && around == cold_part) ||
            (last_part && around == last_part && ends_a_piece(image, last_part->start, target))) {
          table.add_entry(around->start, target);
          continue;
        }
        if (!table.add(target, thunk_name(target), FunctionSource::tail_jump))
          continue;
        found.push_back(target);
        ++stats.found[static_cast<size_t>(FunctionSource::tail_jump)];
        cold_part = piece ? table.find(target) : nullptr;
        last_part = table.find(target);
      }
      taken.insert(taken.end(), lead.taken.begin(), lead.taken.end());
      for (const uint32_t value : lead.taken)
        if (value < wave[i] || value >= ends[i])
          taken_elsewhere.push_back(value);
      seams.insert(seams.end(), lead.seams.begin(), lead.seams.end());
      decoded[i].callees = std::move(lead.calls);
      // Freed now, while the rest of the wave decodes, not all at its end.
      lead = flow_leads();
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(available_threads(), wave.size() / 64 + 1));
    // The calling thread follows the leads in address order as they come,
    // the others decode; a table that changes as the leads are followed is
    // read by this thread alone.
    run_on_threads(threads, [&](unsigned t) {
      if (t != 0) {
        decode_rest();
        return;
      }
      for (size_t k = 0; k < open_count; ++k)
        if (!wait_for(order[k]))
          return;
      for (size_t i = 0; i < wave.size(); ++i)
        if (open[i])
          open_blocks[wave[i]] = {std::move(leads[i].own_blocks), leads[i].unresolved,
                                  leads[i].first_unresolved};
      for (size_t i = 0; i < wave.size(); ++i) {
        if (!wait_for(i))
          return;
        follow(i);
      }
    });
    stats.analyzed += wave.size();
    // Those not taken still read the image, which later steps change.
    ahead.clear();
    summaries.insert(summaries.end(), std::make_move_iterator(decoded.begin()),
                     std::make_move_iterator(decoded.end()));
    std::sort(found.begin(), found.end());
    wave = std::move(found);
  }
  stats.analyze_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::vector<call_summary> DiscoveryClosure::take_summaries() {
  std::vector<call_summary> out;
  out.swap(summaries);
  std::stable_sort(out.begin(), out.end(),
                   [](const call_summary &a, const call_summary &b) { return a.start < b.start; });
  // A start decoded again (a weak pass after a cut) keeps its last summary;
  // kept in place, as a copy would move every summary twice.
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].start == out[i].start)
      out[kept - 1] = std::move(out[i]);
    else if (kept++ != i)
      out[kept - 1] = std::move(out[i]);
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  return out;
}

void DiscoveryClosure::release() {
  ahead.clear();
  decltype(open_blocks)().swap(open_blocks);
  std::vector<uint32_t>().swap(taken);
  std::vector<uint32_t>().swap(taken_elsewhere);
  std::vector<uint32_t>().swap(seams);
  std::vector<call_summary>().swap(summaries);
}

size_t DiscoveryClosure::prune_yielding_starts() {
  size_t dropped = 0;
  for (const uint32_t start : table.yielding_starts()) {
    // The function that ran past this start, if any, is the one before it
    // whose decoding knew nothing of the start.
    const FunctionTable::Entry *holder = start > 0 ? table.before(start - 1) : nullptr;
    if (!holder || holder->exact)
      continue;
    auto code = open_blocks.find(holder->start);
    if (code == open_blocks.end() || code->second.blocks.empty())
      continue;
    const bool held = inside_blocks(code->second.blocks, start) ||
                      (code->second.unresolved && start < code->second.reach());
    if (!held || follows_a_call(start))
      continue;
    --stats.found[static_cast<size_t>(table.find(start)->source)];
    table.erase(start);
    open_blocks.erase(start);
    ++dropped;
  }
  return dropped;
}

std::vector<uint32_t> DiscoveryClosure::take_code_addresses() {
  std::sort(taken_elsewhere.begin(), taken_elsewhere.end());
  taken_elsewhere.erase(std::unique(taken_elsewhere.begin(), taken_elsewhere.end()),
                        taken_elsewhere.end());
  return hand_out(taken);
}

std::vector<uint32_t> DiscoveryClosure::take_seams() { return hand_out(seams); }

}  // namespace sim
