/*
 * Turns an address into the text a listing shows for it. reference_name tries functions, then PLT
 * stubs, GOT slots and data objects, and the first match wins. address_name falls back to plain
 * hex when nothing matches, while append_address_comment adds the number wherever the chosen name
 * hides it.
 */
#include "address_names.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

std::string hex8(const char *prefix, uint32_t ea) {
  char text[24];
  // Zero-padded to eight digits, so 0x401030 becomes loc_00401030; names_address compares whole
  // strings and relies on this exact form.
  std::snprintf(text, sizeof text, "%s%08x", prefix, ea);
  return text;
}

// loc_ and sub_ names spell their address out: no comment needs to repeat it.
bool names_address(const std::string &name, uint32_t ea) {
  return name == block_label(ea) || name == hex8("sub_", ea);
}

std::string offset_text(uint32_t offset) {
  char text[16];
  std::snprintf(text, sizeof text, "+0x%x", offset);
  return text;
}

// Needs data_objects sorted by start: the last object starting at or before ea is the one
// candidate, and contains rejects an ea past its end.
const ImageFunction *data_object_at(const Image &image, uint32_t ea) {
  const std::vector<ImageFunction> &objects = image.data_objects;
  auto after = std::upper_bound(objects.begin(), objects.end(), ea,
                                [](uint32_t a, const ImageFunction &o) { return a < o.start; });
  if (after == objects.begin())
    return nullptr;
  --after;
  return after->contains(ea) ? &*after : nullptr;
}

}  // namespace

std::optional<std::string> reference_name(const Image &image, uint32_t ea, reference_kind kind) {
  if (const ImageFunction *f = image.function_at(ea)) {
    if (f->start == ea)
      return f->name;
    if (kind == reference_kind::jump)
      return block_label(ea);
    // For f starting at 0x1000, a call to or read of 0x1010 gives f+0x10.
    return f->name + offset_text(ea - f->start);
  }
  if (const std::string *stub = image.plt_name(ea))
    return image.format == "PE" ? *stub : *stub + "@plt";
  if (auto slot = image.got_slots.find(ea); slot != image.got_slots.end())
    return image.format == "PE" ? "__imp_" + slot->second : slot->second + "@got";
  if (const ImageFunction *object = data_object_at(image, ea))
    return object->start == ea ? object->name.str() : object->name + offset_text(ea - object->start);
  // A jump to executable bytes outside the tables above still gets a label; a call or read there
  // stays unnamed.
  if (kind == reference_kind::jump) {
    const Segment *segment = image.segment_at(ea);
    if (segment && segment->executable)
      return block_label(ea);
  }
  return std::nullopt;
}

void append_address_comment(Instruction &insn) {
  bool first = true;
  for (const auto &[ea, name] : insn.names) {
    if (names_address(name, ea))
      continue;
    char address[16];
    std::snprintf(address, sizeof address, "0x%x", ea);
    insn.text += (first ? "  ; " : ", ") + std::string(address);
    // Cleared only after an append, so skipped names never leave a stray comma.
    first = false;
  }
}

std::string block_label(uint32_t ea) { return hex8("loc_", ea); }

std::string address_name(const Image &image, uint32_t ea) {
  if (std::optional<std::string> name = reference_name(image, ea, reference_kind::data))
    return *name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", ea);
  return text;
}

}  // namespace sim
