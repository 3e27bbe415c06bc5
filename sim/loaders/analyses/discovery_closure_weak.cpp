// The closure's weak passes over what is not decoded yet: runs of pointers
// claimed as label tables, and likely starts in the bytes no function holds.
#include "discovery_closure.hpp"

#include <algorithm>
#include <cstddef>

#include "instruction_set.hpp"
#include "parallel_jobs.hpp"

namespace sim {

namespace {

// Gaps between functions swept per job for likely starts.
constexpr size_t gaps_per_job = 64;

}  // namespace

std::vector<uint32_t> DiscoveryClosure::claim_label_tables(std::vector<CodePointer> pointers,
                                                           std::vector<CodePointer> *runs) {
  constexpr size_t shortest_table = 3;
  std::sort(pointers.begin(), pointers.end(),
            [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; });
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
