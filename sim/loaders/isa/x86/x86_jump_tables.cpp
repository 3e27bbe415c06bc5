#include "x86_jump_tables.hpp"

#include <algorithm>
#include <set>

namespace sim {

std::optional<uint32_t> table_entry(const Image &image, const jump_table &table, uint32_t i) {
  const uint64_t at = table.address + uint64_t(i) * table.entry_size;
  if (at > 0xFFFFFFFFu)
    return std::nullopt;
  if (table.strided)
    return static_cast<uint32_t>(at);
  std::optional<uint32_t> entry;
  if (table.entry_size == 8) {
    const std::optional<uint64_t> wide = image.read64(static_cast<uint32_t>(at));
    if (wide && *wide <= 0xFFFFFFFFu)
      entry = static_cast<uint32_t>(*wide);
  } else if (table.entry_size == 4) {
    entry = image.read32(static_cast<uint32_t>(at));
  }
  if (!entry)
    return std::nullopt;
  return table.relative ? table.base + *entry : *entry;
}

std::vector<uint32_t> table_targets(const Image &image, const jump_table &table, uint32_t *read) {
  std::vector<uint32_t> targets;
  std::set<uint32_t> seen;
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
  for (; i < count; ++i) {
    const std::optional<uint32_t> entry = table_entry(image, table, i);
    if (!entry)
      break;
    const uint32_t target = *entry;
    size_t available = 0;
    if (!image.code_at(target, &available)) {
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
  for (uint32_t target : entries)
    if (seen.insert(target).second)
      targets.push_back(target);
  if (read)
    *read = i;
  return targets;
}

}  // namespace sim
