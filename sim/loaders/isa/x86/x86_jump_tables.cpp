#include "x86_jump_tables.hpp"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {

// Image::segment_at, Image::read32 and Image::code_at for addresses that
// mostly stay in one segment (a table's entries, their targets): the segment
// last found answers while the address lies below the next one's start,
// without a search.
class segment_reader {
 public:
  explicit segment_reader(const Image &image) : image(image) {}

  const Segment *segment_at(uint32_t ea) {
    if (!last || ea < last->start || ea >= next_start) {
      const std::vector<Segment> &segments = image.segments;
      auto after = std::upper_bound(segments.begin(), segments.end(), ea,
                                    [](uint32_t a, const Segment &s) { return a < s.start; });
      if (after == segments.begin())
        return nullptr;
      next_start = after == segments.end() ? uint64_t(1) << 32 : after->start;
      last = &*std::prev(after);
    }
    return last->contains(ea) ? last : nullptr;
  }

  std::optional<uint32_t> read32(uint32_t ea) {
    const Segment *segment = segment_at(ea);
    return segment ? segment->read32(ea) : std::nullopt;
  }

  std::optional<uint64_t> read64(uint32_t ea) {
    const std::optional<uint32_t> low = read32(ea);
    const std::optional<uint32_t> high = ea <= 0xFFFFFFFBu ? read32(ea + 4) : std::nullopt;
    if (!low || !high)
      return std::nullopt;
    return uint64_t(*high) << 32 | *low;
  }

  bool is_code(uint32_t ea) {
    const Segment *segment = segment_at(ea);
    return segment && segment->holds_code(ea);
  }

 private:
  const Image &image;
  const Segment *last = nullptr;
  uint64_t next_start = 0;  // of the segment after last; 2^32 when none
};

// table_entry, reading through `memory`.
template <typename Memory>
std::optional<uint32_t> entry_of(Memory &memory, const jump_table &table, uint32_t i) {
  const uint64_t at = table.address + uint64_t(i) * table.entry_size;
  if (at > 0xFFFFFFFFu)
    return std::nullopt;
  if (table.strided)
    return static_cast<uint32_t>(at);
  std::optional<uint32_t> entry;
  if (table.entry_size == 8) {
    const std::optional<uint64_t> wide = memory.read64(static_cast<uint32_t>(at));
    if (wide && *wide <= 0xFFFFFFFFu)
      entry = static_cast<uint32_t>(*wide);
  } else if (table.entry_size == 4) {
    entry = memory.read32(static_cast<uint32_t>(at));
  }
  if (!entry)
    return std::nullopt;
  return table.relative ? table.base + *entry : *entry;
}

}  // namespace

std::optional<uint32_t> table_entry(const Image &image, const jump_table &table, uint32_t i) {
  return entry_of(image, table, i);
}

std::vector<uint32_t> table_targets(const Image &image, const jump_table &table, uint32_t *read) {
  std::vector<uint32_t> targets;
  uint32_t count = table.count;
  // A data symbol ends the table: a computed goto's array (`static void
  // *labels[]`) is one, and what follows it is something else.
  const std::vector<ImageFunction> &objects = image.data_objects;
  auto after = std::upper_bound(
      objects.begin(), objects.end(), table.address,
      [](uint32_t ea, const ImageFunction &object) { return ea < object.start; });
  uint64_t stop = UINT64_MAX;
  if (after != objects.end())
    stop = after->start;
  if (after != objects.begin() && std::prev(after)->contains(table.address))
    stop = std::min<uint64_t>(stop, std::prev(after)->end);
  if (stop != UINT64_MAX && table.entry_size)
    count = static_cast<uint32_t>(
        std::min<uint64_t>(count, (stop - table.address) / table.entry_size));
  const bool by_extent = table.within_end != 0;
  auto inside = [&](uint32_t target) {
    return target >= table.within_start && target < table.within_end;
  };
  // Read by its extent, a table ends after its last entry into the function:
  // in a table of addresses, entries to code outside it (a cold part's) may
  // come between.
  uint32_t i = 0, kept = 0;
  std::vector<uint32_t> entries;
  segment_reader table_memory(image), code(image);
  for (; i < count; ++i) {
    const std::optional<uint32_t> entry = entry_of(table_memory, table, i);
    if (!entry)
      break;
    const uint32_t target = *entry;
    if (!code.is_code(target)) {
      if (table.soft || by_extent)
        break;   // past the end of a table shorter than its index allows
      continue;  // not code: a misread table entry
    }
    // Offsets from a base, read past the table's end, land anywhere in a
    // large image's code: only a table of addresses runs on outside.
    if (by_extent && table.relative && !inside(target))
      break;
    entries.push_back(target);
    if (!by_extent || inside(target))
      kept = static_cast<uint32_t>(entries.size());
  }
  if (by_extent) {
    entries.resize(kept);
    i = kept;
  }
  // Each target once, in the order the table first names it.
  std::vector<uint32_t> distinct = entries;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<bool> named(distinct.size());
  for (uint32_t target : entries) {
    const size_t at = std::lower_bound(distinct.begin(), distinct.end(), target) - distinct.begin();
    if (!named[at]) {
      named[at] = true;
      targets.push_back(target);
    }
  }
  if (read)
    *read = i;
  return targets;
}

}  // namespace sim
