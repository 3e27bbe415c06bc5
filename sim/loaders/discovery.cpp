#include "discovery.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "frame_records.hpp"
#include "noreturn_inference.hpp"
#include "parallel_jobs.hpp"
#include "x86_flow.hpp"

namespace sim {

namespace {

// How far the entry's code is followed looking for the call to
// __libc_start_main; every known start routine makes it within a few dozen.
constexpr int entry_instruction_limit = 40;

// The alignment that compilers and assemblers give routines on x86.
constexpr uint32_t function_alignment = 16;

std::string unnamed(uint32_t start) {
  char text[16];
  std::snprintf(text, sizeof text, "sub_%08x", start);
  return text;
}

bool names_libc_start_main(const std::string &name) {
  static const std::string wanted = "__libc_start_main";
  return name.compare(0, wanted.size(), wanted) == 0 &&
         (name.size() == wanted.size() || name[wanted.size()] == '@');
}

int32_t read_rel32(const uint8_t *bytes) {
  return static_cast<int32_t>(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                              uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

bool in_plt(const Image &image, uint32_t ea) {
  if (image.plt_name(ea))
    return true;
  const Segment *segment = image.segment_at(ea);
  return segment && segment->name.compare(0, 4, ".plt") == 0;
}

// The length of the alignment filler instruction at ea (the nop forms and
// int3 that assemblers and compilers lay between functions), or 0.
size_t padding_length(const Image &image, uint32_t ea) {
  size_t available = 0;
  const uint8_t *code = image.code_at(ea, &available);
  const std::optional<Instruction> instruction = decode_at(image, ea);
  if (!code || !instruction || available < instruction->length)
    return 0;
  size_t at = 0;
  while (at + 1 < instruction->length && (code[at] == 0x66 || code[at] == 0x2E))
    ++at;
  const uint8_t opcode = code[at];
  bool filler = opcode == 0x90 || opcode == 0xCC ||
                (opcode == 0x0F && at + 1 < instruction->length && code[at + 1] == 0x1F);
  // i386 `lea esi, [esi+0]` and `lea edi, [edi+0]` in their several lengths.
  if (image.bitness == 32 && opcode == 0x8D && at + 1 < instruction->length) {
    const uint8_t modrm = code[at + 1], reg = (modrm >> 3) & 7, rm = modrm & 7;
    const bool same = rm == reg || (rm == 4 && at + 2 < instruction->length &&
                                    (code[at + 2] & 7) == reg && ((code[at + 2] >> 3) & 7) == 4);
    bool zero = true;
    for (size_t i = at + 2 + (rm == 4 ? 1 : 0); i < instruction->length; ++i)
      zero = zero && code[i] == 0;
    filler = (reg == 6 || reg == 7) && (modrm >> 6) != 3 && same && zero;
  }
  return filler ? instruction->length : 0;
}

// An unwind record opened before the alignment of its routine (hand-written
// assembly) starts on filler: the routine starts at the aligned address after it.
uint32_t skip_leading_padding(const Image &image, uint32_t start, uint32_t end) {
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

// `mov edi, edi; push ebp; mov ebp, esp`, which Windows code opens with so that
// a patch can overwrite it; some compilers open the frame record after it.
constexpr uint32_t hot_patch_prologue_size = 5;

bool follows_hot_patch_prologue(const Image &image, uint32_t ea) {
  static const uint8_t prologue[hot_patch_prologue_size] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC};
  uint8_t bytes[hot_patch_prologue_size];
  return image.bitness == 32 && ea >= hot_patch_prologue_size &&
         image.read(ea - hot_patch_prologue_size, bytes, sizeof bytes) &&
         std::equal(bytes, bytes + sizeof bytes, prologue);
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
    std::string name;     // a function found here: its name, or empty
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

  bool add(uint32_t start, std::string name, uint32_t end, bool exact) {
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

  // Where a function without a known extent ends now.
  uint32_t open_end(uint32_t start) const {
    const Segment *segment = image.segment_at(start);
    uint32_t end = segment ? segment->end() : start + 1;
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
    function.end = known_entry.exact ? known_entry.end : open_end(start);
    return function;
  }

  // The name a function has so far; symbols holds the image's functions.
  static std::string &name_of(entry &known_entry, std::vector<ImageFunction> &symbols) {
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
      function.end = known_entry.exact ? known_entry.end : open_end(start);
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
  // Its direct call targets (not the next instruction), its outside blocks
  // and whether it returns from inside.
  call_summary summary;
  std::vector<uint32_t> jumps;  // external blocks reached by a jump, not a fall-through
  // Only for a function whose extent is assumed: a wave of a large image
  // holds the leads of every function at once.
  std::vector<std::pair<uint32_t, uint32_t>> own_blocks;
};

flow_leads read_leads(const Image &image, const ImageFunction &function, bool open) {
  const FunctionFlow flow = analyze_function(image, function, false);
  flow_leads leads;
  std::vector<uint32_t> calls;
  std::vector<uint32_t> fall_through_ends;
  for (const Instruction &instruction : flow.instructions) {
    size_t available = 0;
    const uint8_t *code = image.code_at(instruction.address, &available);
    if (!code || available < instruction.length)
      continue;
    // `bnd call` carries an F2 prefix before the same encoding.
    const size_t opcode = instruction.length == 6 && code[0] == 0xF2 ? 1 : 0;
    if (instruction.length == 5 + opcode && code[opcode] == 0xE8) {
      const uint32_t target =
          instruction.end() + static_cast<uint32_t>(read_rel32(code + opcode + 1));
      if (target != instruction.end())
        calls.push_back(target);
    }
    if (code[opcode] != 0xE9 && code[opcode] != 0xEB)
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
  leads.summary = summarize(flow, function.start, std::move(calls));
  return leads;
}

// Decodes every function of `wave` once, on as many threads as the machine
// has; open[i] tells whether wave[i]'s extent is only assumed.
std::vector<flow_leads> read_wave(const Image &image, const std::vector<ImageFunction> &wave,
                                  const std::vector<char> &open) {
  std::vector<flow_leads> leads(wave.size());
  for_each_job(wave.size(), 64,
               [&](size_t i) { leads[i] = read_leads(image, wave[i], open[i] != 0); });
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
      for (flow_leads &lead : leads) {
        for (uint32_t target : lead.summary.callees)
          if (accept_call(target) && table.add(target, thunk_name(target), 0, false)) {
            found.push_back(target);
            ++stats.from_calls;
          }
        for (uint32_t target : lead.jumps)
          if (accept_jump(target) && table.add(target, thunk_name(target), 0, false)) {
            found.push_back(target);
            ++stats.from_tail_jumps;
          }
        summaries.push_back(std::move(lead.summary));
      }
      std::sort(found.begin(), found.end());
      wave = std::move(found);
    }
    stats.analyze_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::sort(summaries.begin(), summaries.end(),
              [](const call_summary &a, const call_summary &b) { return a.start < b.start; });
  }

 private:
  // An ELF's PLT stubs are no functions (its symbol table never lists them);
  // a PE's import thunks are, under the name they import.
  bool is_code(uint32_t ea) const {
    size_t available = 0;
    return image.code_at(ea, &available) && (image.format == "PE" || !in_plt(image, ea));
  }

  std::string thunk_name(uint32_t ea) const {
    const std::string *imported = image.format == "PE" ? image.plt_name(ea) : nullptr;
    return imported ? *imported : std::string();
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

 public:
  // Every function decoded, as first decoded; ascending once run returns.
  std::vector<call_summary> summaries;
};

// The GOT slot or PLT stub that the call at `code` goes through is
// __libc_start_main's.
bool calls_libc_start_main(const Image &image, const Instruction &call, const uint8_t *code) {
  if (call.length == 5 && code[0] == 0xE8) {
    const uint32_t target = call.end() + static_cast<uint32_t>(read_rel32(code + 1));
    if (const std::string *name = image.plt_name(target))
      return names_libc_start_main(*name);
    const ImageFunction *function = image.function_at(target);
    return function && function->start == target && names_libc_start_main(function->name);
  }
  if (call.length != 6 || code[0] != 0xFF)
    return false;
  uint32_t slot = 0;
  const uint32_t disp = static_cast<uint32_t>(read_rel32(code + 2));
  if (code[1] == 0x15)
    slot = image.bitness == 64 ? call.end() + disp : disp;
  else if (code[1] == 0x93 && image.bitness == 32)
    slot = image.got_base() + disp;
  else
    return false;
  auto named = image.got_slots.find(slot);
  return named != image.got_slots.end() && names_libc_start_main(named->second);
}

// The last value pushed on i386, where it is a constant: `push imm32`, `mov
// reg, imm32` (either encoding) then `push reg`, or `push [ebx+disp32]` reading a GOT slot that
// the file fills with the address (PIE, where ebx holds the GOT base).
void track_i386_argument(const Image &image, const uint8_t *code, uint8_t length,
                         std::optional<uint32_t> (&registers)[8],
                         std::optional<uint32_t> &argument) {
  if (length == 5 && code[0] >= 0xB8 && code[0] <= 0xBF)
    registers[code[0] - 0xB8] = static_cast<uint32_t>(read_rel32(code + 1));
  else if (length == 6 && code[0] == 0xC7 && (code[1] & 0xF8) == 0xC0)
    registers[code[1] & 7] = static_cast<uint32_t>(read_rel32(code + 2));
  else if (length == 5 && code[0] == 0x68)
    argument = static_cast<uint32_t>(read_rel32(code + 1));
  else if (length == 1 && code[0] >= 0x50 && code[0] <= 0x57)
    argument = registers[code[0] - 0x50];
  else if (length == 6 && code[0] == 0xFF && code[1] == 0xB3)
    argument = image.read32(image.got_base() + static_cast<uint32_t>(read_rel32(code + 2)));
  else if (code[0] == 0x6A || (code[0] == 0xFF && length >= 2 && ((code[1] >> 3) & 7) == 6))
    argument.reset();
}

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
  std::optional<uint32_t> argument;
  std::optional<uint32_t> registers[8];
  uint32_t ea = image.entry;
  for (int step = 0; step < entry_instruction_limit; ++step) {
    const std::optional<Instruction> instruction = decode_at(image, ea);
    size_t available = 0;
    const uint8_t *code = image.code_at(ea, &available);
    if (!instruction || !code || available < instruction->length)
      return std::nullopt;
    const uint8_t length = instruction->length;
    if (image.bitness == 64 && length == 7 && code[0] == 0x48 &&
        ((code[1] == 0xC7 && code[2] == 0xC7) || (code[1] == 0x8D && code[2] == 0x3D))) {
      const uint32_t value = static_cast<uint32_t>(read_rel32(code + 3));
      argument = code[1] == 0xC7 ? value : instruction->end() + value;
    } else if (image.bitness == 32) {
      track_i386_argument(image, code, length, registers, argument);
    }
    const bool is_call =
        code[0] == 0xE8 || (code[0] == 0xFF && length >= 2 && ((code[1] >> 3) & 7) == 2);
    // Other calls (the PIC thunk) come and go; the start routine never leaves otherwise.
    if (is_call && calls_libc_start_main(image, *instruction, code)) {
      size_t room = 0;
      return argument && image.code_at(*argument, &room) ? argument : std::nullopt;
    }
    if (code[0] == 0xC3 || code[0] == 0xF4 || code[0] == 0xE9 || code[0] == 0xEB)
      return std::nullopt;
    ea = instruction->end();
  }
  return std::nullopt;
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
    if (follows_hot_patch_prologue(image, start) && table.has(start - hot_patch_prologue_size))
      start -= hot_patch_prologue_size;
    if (!table.has(start) && table.inside_exact(start))
      continue;
    if (table.add_extent(start, range.end))
      ++stats.from_frame_records;
  }

  stats.main = find_main(image);
  if (stats.main) {
    if (function_table::entry *existing = table.find(*stats.main)) {
      std::string &name = function_table::name_of(*existing, image.functions);
      if (name.empty())
        name = "main";
    } else if (table.add(*stats.main, "main", 0, false)) {
      ++stats.from_entry_points;
    }
  }

  closure calls(image, table, stats);
  calls.run(table.starts());
  image.functions = table.finish(image.functions);
  stats.from_noreturn_inference = infer_noreturn(image, calls.summaries);
  return stats;
}

}  // namespace sim
