#include "discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "discovery_closure.hpp"
#include "frame_records.hpp"
#include "function_table.hpp"
#include "x86_code_shapes.hpp"
#include "x86_flow.hpp"

namespace sim {

namespace {

// How far the entry's code is followed looking for the call to
// __libc_start_main; every known start routine makes it within a few dozen.
constexpr int entry_instruction_limit = 40;

// The alignment that compilers and assemblers give routines on x86.
constexpr uint32_t function_alignment = 16;

bool names_libc_start_main(const std::string &name) {
  static const std::string wanted = "__libc_start_main";
  return name.compare(0, wanted.size(), wanted) == 0 &&
         (name.size() == wanted.size() || name[wanted.size()] == '@');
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

// The GOT slot or PLT stub that the call at `code` goes through is
// __libc_start_main's.
bool calls_libc_start_main(const Image &image, const Instruction &call, const uint8_t *code) {
  if (call.length == 5 && code[0] == 0xE8) {
    const uint32_t target = call.end() + static_cast<uint32_t>(read_le32(code + 1));
    if (const std::string *name = image.plt_name(target))
      return names_libc_start_main(*name);
    const ImageFunction *function = image.function_at(target);
    return function && function->start == target && names_libc_start_main(function->name);
  }
  if (call.length != 6 || code[0] != 0xFF)
    return false;
  uint32_t slot = 0;
  const uint32_t disp = static_cast<uint32_t>(read_le32(code + 2));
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
    registers[code[0] - 0xB8] = static_cast<uint32_t>(read_le32(code + 1));
  else if (length == 6 && code[0] == 0xC7 && (code[1] & 0xF8) == 0xC0)
    registers[code[1] & 7] = static_cast<uint32_t>(read_le32(code + 2));
  else if (length == 5 && code[0] == 0x68)
    argument = static_cast<uint32_t>(read_le32(code + 1));
  else if (length == 1 && code[0] >= 0x50 && code[0] <= 0x57)
    argument = registers[code[0] - 0x50];
  else if (length == 6 && code[0] == 0xFF && code[1] == 0xB3)
    argument = image.read32(image.got_base() + static_cast<uint32_t>(read_le32(code + 2)));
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

// Each landing pad becomes an entry of the function that holds it: the
// function whose record lists it, or the one around the pad.
void add_landing_pads(FunctionTable &table, const std::vector<LandingPad> &pads,
                      DiscoveryStats &stats) {
  for (const LandingPad &pad : pads) {
    FunctionTable::Entry *holder = table.find(pad.record_start);
    if (!holder || !holder->contains(pad.pad)) {
      const FunctionTable::Entry *around = table.before(pad.pad);
      holder = around && around->exact && around->contains(pad.pad) ? table.find(around->start)
                                                                      : nullptr;
    }
    if (!holder || pad.pad == holder->start)
      continue;
    const size_t before = holder->entries.size();
    table.add_entry(holder->start, pad.pad);
    stats.landing_pads += holder->entries.size() - before;
  }
}

// Sections of data whose words are never code pointers of the program.
bool holds_no_pointers(const Segment &segment) {
  static const char *const names[] = {".eh_frame", ".eh_frame_hdr", ".gcc_except_table",
                                      ".dynsym",   ".dynstr",       ".gnu.hash",
                                      ".hash",     ".rela.dyn",     ".rel.dyn",
                                      ".rela.plt", ".rel.plt",      ".note"};
  for (const char *name : names)
    if (segment.name.compare(0, std::strlen(name), name) == 0)
      return true;
  return segment.name.compare(0, 6, ".debug") == 0;
}

// The pointer-aligned words of data that point into executable segments,
// ascending by what they point at.
std::vector<uint32_t> data_pointers(const Image &image) {
  std::vector<uint32_t> targets;
  const uint32_t pointer = image.bitness == 64 ? 8 : 4;
  for (const Segment &segment : image.segments) {
    if (segment.executable || holds_no_pointers(segment))
      continue;
    for (uint32_t at = (segment.start + pointer - 1) / pointer * pointer;
         at >= segment.start && at - segment.start + pointer <= segment.stored; at += pointer) {
      const std::optional<uint64_t> value =
          pointer == 8 ? image.read64(at) : std::optional<uint64_t>(image.read32(at));
      if (!value || *value > 0xFFFFFFFFu)
        continue;
      const Segment *target = image.segment_at(static_cast<uint32_t>(*value));
      if (target && target->executable)
        targets.push_back(static_cast<uint32_t>(*value));
    }
  }
  return targets;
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
      const uint32_t value = static_cast<uint32_t>(read_le32(code + 3));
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

std::string discovery_summary(const std::vector<ImageFunction> &functions) {
  size_t counts[function_source_count] = {};
  for (const ImageFunction &function : functions)
    ++counts[static_cast<size_t>(function.source)];
  std::string line;
  for (size_t i = 0; i < function_source_count; ++i) {
    if (counts[i] == 0)
      continue;
    if (!line.empty())
      line += ", ";
    line += function_source_name(static_cast<FunctionSource>(i));
    line += " " + std::to_string(counts[i]);
  }
  return line;
}

DiscoveryStats discover_functions(Image &image) {
  DiscoveryStats stats;
  for (const ImageFunction &function : image.functions)
    ++stats.found[static_cast<size_t>(function.source)];
  FunctionTable table(image);
  size_t room = 0;
  auto found = [&](FunctionSource source) { ++stats.found[static_cast<size_t>(source)]; };

  if (image.entry != 0 && image.code_at(image.entry, &room) && !table.inside_exact(image.entry) &&
      table.add(image.entry, "_start", FunctionSource::entry))
    found(FunctionSource::entry);

  for (const auto &[start, name] : loader_entries(image))
    if (image.code_at(start, &room) && !image.in_plt(start) && !table.inside_exact(start) &&
        table.add(start, name, FunctionSource::init_fini))
      found(FunctionSource::init_fini);

  std::vector<LandingPad> pads;
  for (const FrameRange &range : frame_ranges(image, &pads)) {
    if (image.in_plt(range.start))
      continue;
    // A record inside a symbol's extent describes a part of that function.
    uint32_t start = skip_leading_padding(image, range.start, range.end);
    if (follows_hot_patch_prologue(image, start) && table.has(start - hot_patch_prologue_size))
      start -= hot_patch_prologue_size;
    if (!table.has(start) && table.inside_exact(start))
      continue;
    if (table.add_extent(start, range.end))
      found(FunctionSource::call_frame);
  }
  add_landing_pads(table, pads, stats);

  stats.main = find_main(image);
  if (stats.main) {
    if (FunctionTable::Entry *existing = table.find(*stats.main)) {
      std::string &name = FunctionTable::name_of(*existing, image.functions);
      if (name.empty())
        name = "main";
    } else if (table.add(*stats.main, "main", FunctionSource::entry)) {
      found(FunctionSource::entry);
    }
  }

  DiscoveryClosure closure(image, table, stats);
  closure.run(table.starts());
  std::vector<uint32_t> labels;
  for (const ImageFunction &label : image.code_labels)
    labels.push_back(label.start);
  closure.run(closure.admit(std::move(labels), FunctionSource::symbol));
  std::vector<uint32_t> relocated;
  for (const CodePointer &pointer : image.code_pointers)
    relocated.push_back(pointer.target);
  closure.run(closure.admit(std::move(relocated), FunctionSource::relocation));
  if (!image.relocations_mark_pointers)
    closure.run(closure.admit(data_pointers(image), FunctionSource::data_pointer));
  // Code found by one pass takes addresses and leaves gaps that the others
  // have not seen: until nothing is added.
  for (bool added = true; added;) {
    std::vector<uint32_t> admitted = closure.admit(closure.take_code_addresses(),
                                                   FunctionSource::code_address);
    if (admitted.empty())
      admitted = closure.admit(closure.gap_candidates(), FunctionSource::gap_scan);
    added = !admitted.empty();
    closure.run(std::move(admitted));
  }

  for (const ImageFunction &label : image.code_labels)
    if (FunctionTable::Entry *entry = table.find(label.start)) {
      // A section's name (`.text$x`) names no routine.
      std::string &name = FunctionTable::name_of(*entry, image.functions);
      if (name.empty() && label.name[0] != '.')
        name = label.name;
    }
  image.functions = table.finish(image.functions);
  return stats;
}

}  // namespace sim
