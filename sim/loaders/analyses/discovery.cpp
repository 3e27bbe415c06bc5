#include "discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "frame_records.hpp"
#include "instruction_set.hpp"
#include "worker_threads.hpp"

namespace sim {

namespace {

std::string unnamed(uint32_t start) {
  char text[16];
  std::snprintf(text, sizeof text, "sub_%08x", start);
  return text;
}

bool in_plt(const Image &image, uint32_t ea) {
  if (image.plt_name(ea))
    return true;
  const Segment *segment = image.segment_at(ea);
  return segment && segment->name.compare(0, 4, ".plt") == 0;
}

size_t padding_length(const Image &image, uint32_t ea) {
  return instruction_set_of(image).padding_length(image, ea);
}

// An unwind record opened before the alignment of its routine (hand-written
// assembly) starts on filler: the routine starts at the aligned address after it.
uint32_t skip_leading_padding(const Image &image, uint32_t start, uint32_t end) {
  const uint32_t function_alignment = instruction_set_of(image).function_alignment();
  if (start % function_alignment == 0)
    return start;
  uint32_t ea = start;
  while (ea < end && ea % function_alignment != 0) {
    const size_t length = padding_length(image, ea);
    if (length == 0)
      return start;
    ea += static_cast<uint32_t>(length);
  }
  return ea < end && ea % function_alignment == 0 ? ea : start;
}

// The function table as discovery grows it. An exact function's extent comes
// from a symbol or a frame record; the others end where the next start is.
class function_table {
 public:
  // A symbol's function keeps its names in the image until finish(): a large
  // image's names are not copied for discovery.
  struct entry {
    uint32_t start = 0;
    uint32_t end = 0;
    bool exact = false;
    int32_t symbol = -1;  // its index in the image's functions, or -1
    Name name;            // a function found here: its name, or empty
    bool contains(uint32_t ea) const { return ea >= start && ea < end; }
  };

  // ELF symbols carry their sizes; a PE symbol or export is only a start.
  explicit function_table(const Image &image) : image(image) {
    const bool sized = image.format != "PE";
    for (size_t i = 0; i < image.functions.size(); ++i) {
      const ImageFunction &function = image.functions[i];
      known.emplace(function.start,
                    entry{function.start, function.end, sized, static_cast<int32_t>(i), {}});
    }
  }

  bool has(uint32_t start) const { return known.count(start) != 0; }

  std::vector<uint32_t> starts() const {
    std::vector<uint32_t> all;
    all.reserve(known.size());
    for (const auto &known_entry : known)
      all.push_back(known_entry.first);
    return all;
  }

  // Gives a function that only had a start the extent of a frame record.
  bool add_extent(uint32_t start, uint32_t end) {
    entry *known_entry = find(start);
    if (!known_entry)
      return add(start, "", end, true);
    if (!known_entry->exact) {
      known_entry->end = end;
      known_entry->exact = true;
    }
    return false;
  }

  bool add(uint32_t start, Name name, uint32_t end, bool exact) {
    return known.emplace(start, entry{start, end, exact, -1, std::move(name)}).second;
  }

  entry *find(uint32_t start) {
    auto found = known.find(start);
    return found == known.end() ? nullptr : &found->second;
  }

  // The function with the highest start at or below ea, if any.
  const entry *before(uint32_t ea) const {
    auto after = known.upper_bound(ea);
    return after == known.begin() ? nullptr : &std::prev(after)->second;
  }

  bool inside_exact(uint32_t ea) const {
    const entry *holder = before(ea);
    return holder && holder->exact && holder->contains(ea);
  }

  // Where a function ends now: at the end of its extent or, without one, of
  // its segment, and never past the next function's start. Functions never
  // overlap, as in the host: an address belongs to one function, and however
  // many symbols overlap, their decoding costs the code once, not once each.
  uint32_t end_of(const entry &known_entry) const {
    const uint32_t start = known_entry.start;
    uint32_t end = known_entry.end;
    if (!known_entry.exact) {
      const Segment *segment = image.segment_at(start);
      end = segment ? segment->end() : start + 1;
    }
    auto next = known.upper_bound(start);
    if (next != known.end() && next->first < end)
      end = next->first;
    return end;
  }

  // What decoding takes of a function: its extent, not its names.
  ImageFunction as_analyzed(uint32_t start) const {
    const entry &known_entry = known.at(start);
    ImageFunction function;
    function.start = start;
    function.end = end_of(known_entry);
    return function;
  }

  // The name a function has so far; symbols holds the image's functions.
  static Name &name_of(entry &known_entry, std::vector<ImageFunction> &symbols) {
    return known_entry.symbol >= 0 ? symbols[static_cast<size_t>(known_entry.symbol)].name
                                   : known_entry.name;
  }

  // Every function, ascending; symbols' names and aliases are moved out of
  // symbols (the image's functions).
  std::vector<ImageFunction> finish(std::vector<ImageFunction> &symbols) {
    std::vector<ImageFunction> functions;
    functions.reserve(known.size());
    for (auto &[start, known_entry] : known) {
      ImageFunction function;
      if (known_entry.symbol >= 0)
        function = std::move(symbols[static_cast<size_t>(known_entry.symbol)]);
      else
        function.name = std::move(known_entry.name);
      function.start = start;
      function.end = end_of(known_entry);
      if (function.name.empty())
        function.name = unnamed(start);
      functions.push_back(std::move(function));
    }
    return functions;
  }

 private:
  const Image &image;
  std::map<uint32_t, entry> known;
};

// What one function's flow tells about other functions.
struct flow_leads {
  std::vector<uint32_t> calls;  // direct call targets, not the next instruction
  std::vector<uint32_t> jumps;  // external blocks reached by a jump, not a fall-through
  // Only for a function whose extent is assumed: a wave of a large image
  // holds the leads of every function at once.
  std::vector<std::pair<uint32_t, uint32_t>> own_blocks;
};

flow_leads read_leads(const Image &image, const ImageFunction &function, bool open) {
  const InstructionSet &set = instruction_set_of(image);
  const FunctionFlow flow = set.flow(image, function, false);
  flow_leads leads;
  std::vector<uint32_t> fall_through_ends;
  for (const Instruction &instruction : flow.instructions) {
    size_t available = 0;
    const uint8_t *code = image.code_at(instruction.address, &available);
    if (!code || available < instruction.length)
      continue;
    const Transfer transfer = set.transfer(image, instruction);
    if (transfer.call)
      leads.calls.push_back(*transfer.call);
    if (!transfer.jump)
      fall_through_ends.push_back(instruction.end());
  }
  std::sort(fall_through_ends.begin(), fall_through_ends.end());
  for (size_t b = flow.own_block_count; b < flow.blocks.size(); ++b) {
    const uint32_t target = flow.blocks[b].start;
    if (!std::binary_search(fall_through_ends.begin(), fall_through_ends.end(), target))
      leads.jumps.push_back(target);
  }
  if (open)
    for (int b = 0; b < flow.own_block_count; ++b)
      leads.own_blocks.emplace_back(flow.blocks[b].start, flow.blocks[b].end);
  return leads;
}

// Decodes every function of `wave` once, on as many threads as the process
// may run (see available_threads); open[i] tells whether wave[i]'s extent is only assumed.
std::vector<flow_leads> read_wave(const Image &image, const std::vector<ImageFunction> &wave,
                                  const std::vector<char> &open) {
  std::vector<flow_leads> leads(wave.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < wave.size(); i = next++)
      leads[i] = read_leads(image, wave[i], open[i] != 0);
  };
  run_on_threads(std::min<unsigned>(available_threads(), static_cast<unsigned>(wave.size() / 64 + 1)),
                 [&](unsigned) { work(); });
  return leads;
}

// Own blocks ascend from the entry and never overlap.
bool inside_blocks(const std::vector<std::pair<uint32_t, uint32_t>> &blocks, uint32_t ea) {
  auto after = std::upper_bound(
      blocks.begin(), blocks.end(), ea,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &block) { return a < block.first; });
  return after != blocks.begin() && ea < std::prev(after)->second;
}

class closure {
 public:
  closure(const Image &image, function_table &table, DiscoveryStats &stats)
      : image(image), table(table), stats(stats) {}

  void run(std::vector<uint32_t> wave) {
    const auto began = std::chrono::steady_clock::now();
    while (!wave.empty()) {
      std::vector<ImageFunction> functions;
      std::vector<char> open;
      functions.reserve(wave.size());
      for (uint32_t start : wave) {
        functions.push_back(table.as_analyzed(start));
        open.push_back(!table.find(start)->exact);
      }
      std::vector<flow_leads> leads = read_wave(image, functions, open);
      stats.analyzed += functions.size();
      for (size_t i = 0; i < leads.size(); ++i)
        if (open[i])
          open_blocks.emplace(functions[i].start, std::move(leads[i].own_blocks));
      std::vector<uint32_t> found;
      for (const flow_leads &lead : leads) {
        for (uint32_t target : lead.calls)
          if (accept_call(target) && table.add(target, thunk_name(target), 0, false)) {
            found.push_back(target);
            ++stats.from_calls;
          }
        for (uint32_t target : lead.jumps)
          if (accept_jump(target) && table.add(target, thunk_name(target), 0, false)) {
            found.push_back(target);
            ++stats.from_tail_jumps;
          }
      }
      std::sort(found.begin(), found.end());
      wave = std::move(found);
    }
    stats.analyze_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

 private:
  // An ELF's PLT stubs are no functions (its symbol table never lists them);
  // a PE's import thunks are, under the name they import.
  bool is_code(uint32_t ea) const {
    size_t available = 0;
    return image.code_at(ea, &available) && (image.format == "PE" || !in_plt(image, ea));
  }

  // Shared with the image's table, not copied.
  Name thunk_name(uint32_t ea) const {
    if (image.format != "PE")
      return Name();
    const auto imported = image.plt_entries.find(ea);
    return imported == image.plt_entries.end() ? Name() : imported->second;
  }

  // A target inside a function whose extent is only assumed starts a new one,
  // unless that function's own decoded code runs there.
  bool outside_functions(uint32_t target) const {
    if (table.has(target) || !is_code(target) || table.inside_exact(target))
      return false;
    const function_table::entry *holder = table.before(target);
    if (!holder || holder->exact)
      return true;
    auto blocks = open_blocks.find(holder->start);
    return blocks == open_blocks.end() || !inside_blocks(blocks->second, target);
  }

  bool accept_call(uint32_t target) const { return outside_functions(target); }

  // A jump may also land on the filler after a function's end.
  bool accept_jump(uint32_t target) const {
    return outside_functions(target) && decode_at(image, target).has_value() &&
           padding_length(image, target) == 0;
  }

  const Image &image;
  function_table &table;
  DiscoveryStats &stats;
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> open_blocks;
};

// Where the program loader enters besides e_entry: the starts of .init and
// .fini and the pointers in .preinit_array, .init_array and .fini_array.
std::vector<std::pair<uint32_t, std::string>> loader_entries(const Image &image) {
  std::vector<std::pair<uint32_t, std::string>> entries;
  const size_t pointer = image.bitness == 64 ? 8 : 4;
  for (const Segment &segment : image.segments) {
    if (segment.executable && (segment.name == ".init" || segment.name == ".fini")) {
      entries.emplace_back(segment.start, segment.name == ".init" ? "_init" : "_fini");
      continue;
    }
    if (segment.name != ".preinit_array" && segment.name != ".init_array" &&
        segment.name != ".fini_array")
      continue;
    for (uint32_t at = segment.start; at - segment.start + pointer <= segment.stored;
         at += pointer) {
      const std::optional<uint64_t> value =
          pointer == 8 ? image.read64(at) : std::optional<uint64_t>(image.read32(at));
      if (value && *value != 0 && *value <= 0xFFFFFFFFu)
        entries.emplace_back(static_cast<uint32_t>(*value), "");
    }
  }
  return entries;
}

}  // namespace

std::optional<uint32_t> find_main(const Image &image) {
  if (image.format == "PE")
    return std::nullopt;
  return instruction_set_of(image).main_argument(image);
}

DiscoveryStats discover_functions(Image &image) {
  DiscoveryStats stats;
  stats.from_symbols = image.functions.size();
  function_table table(image);
  size_t room = 0;

  if (image.entry != 0 && image.code_at(image.entry, &room) && !table.inside_exact(image.entry) &&
      table.add(image.entry, "_start", 0, false))
    ++stats.from_entry_points;

  for (const auto &[start, name] : loader_entries(image))
    if (image.code_at(start, &room) && !in_plt(image, start) && !table.inside_exact(start) &&
        table.add(start, name, 0, false))
      ++stats.from_entry_points;

  for (const FrameRange &range : frame_ranges(image)) {
    if (in_plt(image, range.start))
      continue;
    // A record inside a symbol's extent describes a part of that function.
    uint32_t start = skip_leading_padding(image, range.start, range.end);
    if (const uint32_t patch = instruction_set_of(image).patch_prologue_before(image, start);
        patch != 0 && table.has(start - patch))
      start -= patch;
    if (!table.has(start) && table.inside_exact(start))
      continue;
    if (table.add_extent(start, range.end))
      ++stats.from_frame_records;
  }

  stats.main = find_main(image);
  if (stats.main) {
    if (function_table::entry *existing = table.find(*stats.main)) {
      Name &name = function_table::name_of(*existing, image.functions);
      if (name.empty())
        name = "main";
    } else if (table.add(*stats.main, "main", 0, false)) {
      ++stats.from_entry_points;
    }
  }

  closure(image, table, stats).run(table.starts());
  image.functions = table.finish(image.functions);
  return stats;
}

}  // namespace sim
