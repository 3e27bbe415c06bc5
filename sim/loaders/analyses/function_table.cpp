/*
 * Keeps an ordered map from start address to function, seeded from the image's own functions and
 * grown as further starts, frame extents and extra entries are added. Entries seeded from the
 * image hold an index into its function list instead of a name, so that list must keep its order
 * until the final step. Ends are mostly worked out on demand from the neighbouring starts, so
 * adding or erasing one function changes what its predecessor reports. The final step turns the
 * table into a plain list, moving names and entry lists out of both sources.
 */
#include "function_table.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "instruction_set.hpp"
#include "parallel_jobs.hpp"

namespace sim {

namespace {

// Functions finished per job: enough that a job outweighs taking it.
constexpr size_t functions_per_job = 4096;

}  // namespace

std::vector<FunctionTable::Entry *> FunctionTable::entries_in_order() {
  std::vector<Entry *> all;
  if (known.empty())
    return all;
  // Pieces of the address space from the lowest start to the highest, each
  // walked on a thread of its own: a walk of a large table's nodes waits on
  // memory at every step.
  const uint64_t low = known.begin()->first, high = uint64_t(known.rbegin()->first) + 1;
  // A table smaller than functions_worth_a_thread divides to 0, and the outer max makes that one
  // piece.
  const size_t pieces = std::max<size_t>(
      1, std::min<size_t>(available_threads(), known.size() / functions_worth_a_thread));
  std::vector<std::vector<Entry *>> walked(pieces);
  for_each_job(pieces, 1, [&](size_t k) {
    auto bound = [&](size_t piece) {
      // The product is taken in 64 bits. With starts from 0x1000 to 0x4fff and 4 pieces, high is
      // 0x5000 and piece 1 begins at the first start at or above 0x2000.
      return known.lower_bound(static_cast<uint32_t>(low + (high - low) * piece / pieces));
    };
    // Neighbouring pieces share a bound, so no entry is walked twice or missed. The last piece
    // takes known.end() because high can be 2^32, which the cast would wrap to 0.
    const auto end = k + 1 == pieces ? known.end() : bound(k + 1);
    for (auto at = bound(k); at != end; ++at)
      walked[k].push_back(&at->second);
  });
  all.reserve(known.size());
  for (const std::vector<Entry *> &piece : walked)
    all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

std::string unnamed_function(uint32_t start) {
  // Needs 13 bytes: four for the prefix, eight digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "sub_%08x", start);
  return text;
}

FunctionTable::FunctionTable(const Image &image) : image(image) {
  const bool sized = image.format != "PE";
  for (size_t i = 0; i < image.functions.size(); ++i) {
    const ImageFunction &function = image.functions[i];
    Entry entry;
    entry.start = function.start;
    // Kept even when not exact: inside_given uses a nonzero end as the limit, while end_of ignores
    // it.
    entry.end = function.end;
    entry.exact = sized;
    entry.given = function.source == FunctionSource::symbol;
    entry.source = function.source;
    entry.symbol = static_cast<int32_t>(i);
    entry.entries = function.entries;
    // The image's functions ascend: each goes at the end, without a search.
    known.emplace_hint(known.end(), function.start, std::move(entry));
  }
}

std::vector<uint32_t> FunctionTable::starts() const {
  std::vector<uint32_t> all;
  all.reserve(known.size());
  for (const auto &known_entry : known)
    all.push_back(known_entry.first);
  return all;
}

bool FunctionTable::add(uint32_t start, Name name, FunctionSource source) {
  // One search, and no entry made where one is.
  const auto at = known.lower_bound(start);
  // The first source to add a start keeps it; a later one changes neither its name nor its source.
  if (at != known.end() && at->first == start)
    return false;
  Entry entry;
  entry.start = start;
  entry.source = source;
  entry.name = std::move(name);
  known.emplace_hint(at, start, std::move(entry));
  return true;
}

bool FunctionTable::add_extent(uint32_t start, uint32_t end) {
  // One search: the function at or before start tells all.
  const auto after = known.upper_bound(start);
  if (after != known.begin()) {
    Entry &holder = std::prev(after)->second;
    if (holder.start == start) {
      if (!holder.exact) {
        holder.end = end;
        holder.exact = holder.given = true;
      }
      return false;
    }
    // With an exact function at [0x1000, 0x1100), a record at 0x1080 is refused, while one at
    // 0x1100 is added because the end is exclusive.
    if (holder.exact && holder.contains(start))
      return false;
  }
  Entry added;
  added.start = start;
  added.end = end;
  added.exact = added.given = true;
  added.source = FunctionSource::call_frame;
  known.emplace_hint(after, start, std::move(added));
  return true;
}

void FunctionTable::add_entry(uint32_t start, uint32_t entry) {
  Entry *holder = find(start);
  if (!holder || entry == start)
    return;
  // The search keeps the list ascending and free of duplicates: adding 0x20 to {0x10, 0x30} puts
  // it between them, and adding it again does nothing.
  auto at = std::lower_bound(holder->entries.begin(), holder->entries.end(), entry);
  if (at == holder->entries.end() || *at != entry)
    holder->entries.insert(at, entry);
}

FunctionTable::Entry *FunctionTable::find(uint32_t start) {
  auto found = known.find(start);
  return found == known.end() ? nullptr : &found->second;
}

const FunctionTable::Entry *FunctionTable::find(uint32_t start) const {
  auto found = known.find(start);
  return found == known.end() ? nullptr : &found->second;
}

const FunctionTable::Entry *FunctionTable::before(uint32_t ea) const {
  // upper_bound steps past a function starting exactly at ea, so the one before it is that
  // function itself.
  auto after = known.upper_bound(ea);
  return after == known.begin() ? nullptr : &std::prev(after)->second;
}

bool FunctionTable::inside_exact(uint32_t ea) const {
  const Entry *holder = before(ea);
  return holder && holder->exact && holder->contains(ea) && holder->start != ea;
}

bool FunctionTable::inside_given(uint32_t ea) const {
  const Entry *holder = before(ea);
  return holder && holder->given && holder->start != ea &&
         ea < (holder->exact || holder->end != 0 ? holder->end : open_end(holder->start));
}

uint32_t FunctionTable::open_end(uint32_t start, bool past_yielding) const {
  const Segment *segment = image.segment_at(start);
  // Outside every segment the function gets a single byte, so its extent is never empty.
  uint32_t end = segment ? segment->end() : start + 1;
  auto next = known.upper_bound(start);
  while (past_yielding && next != known.end() && yields(next->second.source))
    ++next;
  if (next != known.end() && next->first < end)
    end = next->first;
  return end;
}

bool FunctionTable::yields(FunctionSource source) {
  return source == FunctionSource::gap_scan || source == FunctionSource::tail_jump;
}

std::vector<uint32_t> FunctionTable::yielding_starts() const {
  std::vector<uint32_t> starts;
  for (const auto &[start, entry] : known)
    if (yields(entry.source))
      starts.push_back(start);
  return starts;
}

uint32_t FunctionTable::end_of(const Entry &entry) const {
  if (!entry.exact)
    return open_end(entry.start);
  auto next = known.upper_bound(entry.start);
  // An exact [0x1000, 0x1100) with a next start at 0x1080 ends at 0x1080. The stored end is
  // untouched, so erasing that start restores 0x1100.
  return next != known.end() && next->first < entry.end ? next->first : entry.end;
}

ImageFunction FunctionTable::as_analyzed(uint32_t start) const {
  // A start that is not in the table makes at() throw std::out_of_range.
  const Entry &entry = known.at(start);
  ImageFunction function;
  function.start = start;
  // Only a function without an exact extent can run past yielding starts; an exact one is still
  // cut at the next start of whatever source.
  function.end = entry.exact ? end_of(entry) : open_end(start, !yields(entry.source));
  function.entries = entry.entries;
  return function;
}

ImageFunction FunctionTable::as_candidate(uint32_t start) const {
  ImageFunction function;
  function.start = start;
  // Works for a start not yet added, since open_end looks only at later starts; yielding ones end
  // the candidate too.
  function.end = open_end(start);
  return function;
}

Name &FunctionTable::name_of(Entry &entry, std::vector<ImageFunction> &symbols) {
  return entry.symbol >= 0 ? symbols[static_cast<size_t>(entry.symbol)].name : entry.name;
}

// Meant to be called once: afterwards the entries keep their starts and extents, but their names
// and entry lists have been moved away.
std::vector<ImageFunction> FunctionTable::finish(std::vector<ImageFunction> &symbols) {
  // The array is made while the table is walked: its pages are new, and on a
  // large image either takes as long as the other.
  std::vector<ImageFunction> functions;
  const size_t count = known.size();
  auto make = [&](unsigned) { functions.resize(count); };
  std::vector<Entry *> entries;
  {
    // The inner block ends making's lifetime before the spans below index functions, which must
    // have its full size by then.
    joined_threads making = run_beside(count >= functions_worth_a_thread, make);
    entries = entries_in_order();
  }
  // Each function made on any thread: an entry moves only its own symbol's
  // names, and naming an unnamed one only reads the image.
  for_each_span(entries.size(), functions_per_job, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Entry &entry = *entries[i];
      const uint32_t start = entry.start;
      ImageFunction &function = functions[i];
      // Moving the whole symbol brings its aliases along. The fields set next replace its own
      // values, since discovery may have added entries or a start that cuts its end.
      if (entry.symbol >= 0)
        function = std::move(symbols[static_cast<size_t>(entry.symbol)]);
      else
        function.name = std::move(entry.name);
      function.start = start;
      // Safe to run beside the other spans because end_of reads only starts, ends and exact flags,
      // which no span changes.
      function.end = end_of(entry);
      function.source = entry.source;
      function.entries = std::move(entry.entries);
      if (function.name.empty()) {
        const std::optional<std::string> routine =
            instruction_set_of(image).routine_name(image, start);
        function.name = routine ? *routine : unnamed_function(start);
      }
    }
  });
  return functions;
}

}  // namespace sim
