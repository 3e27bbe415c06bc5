/*
 * Cuts the bytes at an address into one item and words it. cut_item serves code: it weighs the
 * database's flags, the caller's boundaries and an optional decoder. cut_data serves data segments
 * by looking for strings, then pointers, then plain bytes. Both return at least one byte and stay
 * within the limit, so a caller can list a range by adding up sizes. The remaining functions word
 * the comments and hex columns beside the rows.
 */
#include "listing_items.hpp"

#include <cstdio>

#include "loop_nest.hpp"

namespace sim::view {

namespace {

flags_t item_class(flags_t flags) { return flags & MS_CLASS; }

bool is_head(flags_t flags) {
  const flags_t cls = item_class(flags);
  return cls == FF_CODE || cls == FF_DATA;
}

// ea lies in a segment, past the bytes its file holds.
bool past_file_bytes(const Database &db, ea_t ea) {
  for (const Database::Segment &s : db.segments())
    if (ea >= s.start && ea - s.start < s.size)
      return ea - s.start >= s.stored;
  return false;
}

std::string size_text(const char *what, uint32_t size) {
  return std::string(what) + ", " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

constexpr size_t min_string = 4;   // printable characters that make a string
constexpr size_t max_quoted = 60;  // characters a row quotes

bool printable(uint8_t c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r'; }

// The length of the C string at ea with its NUL, 0 when none is there.
uint64_t string_length(const Database &db, ea_t ea, uint64_t limit) {
  uint64_t at = ea;
  for (; at < limit; ++at) {
    const std::optional<uint8_t> c = db.byte(static_cast<ea_t>(at));
    if (!c)
      return 0;
    if (*c == 0)
      return at - ea >= min_string ? at - ea + 1 : 0;
    if (!printable(*c))
      return 0;
  }
  return 0;
}

// length leaves out the NUL. The cap counts characters of the string, so escapes can make the
// quoted text longer than 60.
std::string quoted(const Database &db, ea_t ea, uint64_t length) {
  std::string text = "\"";
  for (uint64_t i = 0; i < length && i < max_quoted; ++i) {
    const uint8_t c = db.byte(static_cast<ea_t>(ea + i)).value_or(0);
    switch (c) {
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      default: text += static_cast<char>(c);
    }
  }
  return text + (length > max_quoted ? "...\"" : "\"");
}

// Takes 64 bits so that a wide value is not truncated into a segment, and subtracts the start so
// that no segment end has to be computed.
bool in_a_segment(const Database &db, uint64_t value) {
  for (const Database::Segment &s : db.segments())
    if (value >= s.start && value - s.start < s.size)
      return true;
  return false;
}

// The pointer at ea, when an aligned word there holds an address of db.
std::optional<ea_t> pointer_at(const Database &db, ea_t ea, uint64_t limit, unsigned size) {
  if (ea % size != 0 || uint64_t(ea) + size > limit)
    return std::nullopt;
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    const std::optional<uint8_t> b = db.byte(ea + i);
    if (!b)
      return std::nullopt;
    // Lowest byte first: 5b 7e d2 68 gives 0x68d27e5b.
    value |= uint64_t(*b) << (8 * i);
  }
  // Small numbers are counts and flags, whatever lies at such an address.
  if (value < 0x1000 || value > 0xFFFFFFFFu || !in_a_segment(db, value))
    return std::nullopt;
  return static_cast<ea_t>(value);
}

}  // namespace

// A string is tried before a pointer, so printable bytes with a NUL win even at an aligned
// address.
Item cut_data(const Database &db, ea_t ea, uint64_t limit, unsigned pointer_size) {
  Item item;
  if (const uint64_t length = string_length(db, ea, limit)) {
    item.size = static_cast<uint32_t>(length);
    item.text = "db " + quoted(db, ea, length - 1) + ", 0";
    return item;
  }
  if (const std::optional<ea_t> to = pointer_at(db, ea, limit, pointer_size)) {
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%08x", pointer_size == 8 ? "dq" : "dd", *to);
    item.size = pointer_size;
    item.text = text;
    // Skips the three characters of "dd " or "dq ", leaving the address as printed.
    item.names.emplace_back(*to, text + 3);
    return item;
  }
  // The first byte is taken unconditionally, so the item is never empty. Stopping at multiples of
  // 8 brings the rows back into line after a string: from 0x1003 the run ends at 0x1008 with 5
  // bytes.
  uint64_t end = uint64_t(ea) + 1;
  for (; end < limit && end % ROW_BYTES != 0; ++end)
    if (string_length(db, static_cast<ea_t>(end), limit) ||
        (end % pointer_size == 0 && pointer_at(db, static_cast<ea_t>(end), limit, pointer_size)))
      break;
  item.size = static_cast<uint32_t>(end - ea);
  item.text = db_text(db, ea, item.size);
  return item;
}

// Bytes the database does not have are shown as 0x00.
std::string db_text(const Database &db, ea_t ea, uint32_t size) {
  std::string text = "db ";
  for (uint32_t i = 0; i < size && i < ROW_BYTES; ++i) {
    char part[8];
    std::snprintf(part, sizeof part, "%s0x%02x", i ? ", " : "", db.byte(ea + i).value_or(0));
    text += part;
  }
  if (size > ROW_BYTES)
    text += ", ...";
  return text;
}

// The order of the cases matters: data heads come first, so they are never decoded, and zero fill
// comes before the decoder, which could read zeros as instructions.
Item cut_item(const Database &db, const Decoder &decoder, ea_t ea, uint64_t limit,
              const Boundary &boundary) {
  const flags_t cls = item_class(db.flags(ea));
  const auto stops = [&](uint64_t at) { return boundary && boundary(static_cast<ea_t>(at)); };
  // A head's tail bytes, or a run of bytes that no head claims.
  const auto extent = [&](bool tails) {
    uint64_t end = uint64_t(ea) + 1;
    for (; end < limit; ++end) {
      const flags_t next = db.flags(static_cast<ea_t>(end));
      if ((tails ? item_class(next) != FF_TAIL : is_head(next)) || stops(end))
        break;
    }
    return static_cast<uint32_t>(end - ea);
  };
  Item item;
  if (cls == FF_DATA) {
    item.size = extent(true);
    item.text = db_text(db, ea, item.size);
    return item;
  }
  if (decoder && cls != FF_CODE && past_file_bytes(db, ea)) {
    // Zero fill past the file's bytes is one row up to the next head or
    // boundary, not an instruction per pair of zeros.
    item.size = extent(false);
    item.text = std::to_string(item.size) + (item.size == 1 ? " zero byte" : " zero bytes") +
                " not in the file";
    return item;
  }
  if (!decoder) {
    item.code = cls == FF_CODE;
    item.reached = item.code;
    item.size = extent(item.code);
    item.text = size_text(item.code ? "code" : "unexplored", item.size);
    return item;
  }
  std::optional<Decoded> insn = decoder(ea);
  // A length of 0 counts as a failure, since the caller would otherwise never move on.
  if (insn && insn->length == 0)
    insn.reset();
  item.size = insn ? insn->length : 1;
  if (uint64_t(ea) + item.size > limit) {
    item.size = 1;
    insn.reset();
  }
  // Bytes that would swallow a head or a boundary are one byte, so that
  // every head and boundary starts a row of its own.
  for (uint32_t i = 1; insn && i < item.size; ++i)
    if (is_head(db.flags(ea + i)) || stops(uint64_t(ea) + i)) {
      item.size = 1;
      insn.reset();
    }
  if (!insn) {
    item.text = db_text(db, ea, item.size);
    return item;
  }
  item.code = true;
  // Code that only the decoder recognised stays unreached, which item_comment then reports.
  item.reached = cls == FF_CODE;
  item.text = std::move(insn->text);
  item.names = std::move(insn->names);
  item.xrefs = std::move(insn->xrefs);
  return item;
}

// Separators depend on the text so far, so a missing first part leaves no stray "; " at the front.
std::string label_comment(const std::vector<std::string> &successors, int loop_depth,
                          const std::string &xrefs) {
  std::string text;
  for (size_t i = 0; i < successors.size(); ++i)
    text += (i ? ", " : "-> ") + successors[i];
  if (loop_depth > 0)
    text += (text.empty() ? "" : "; ") + std::string("loop depth ") + std::to_string(loop_depth);
  if (!xrefs.empty())
    text += (text.empty() ? "" : "; ") + std::string("xrefs: ") + xrefs;
  return text;
}

std::map<ea_t, std::string> listing_notes(const Database &db, const Function &fn,
                                          const LoopNest &loops, int block) {
  std::map<ea_t, std::string> notes = loops.notes_around(block);
  for (auto &[at, note] : db.flow_notes(fn)) {
    // The lookup creates an empty line where no loop note exists; otherwise the flow note follows
    // the loop note.
    std::string &line = notes[at];
    line = line.empty() ? note : line + "; " + note;
  }
  return notes;
}

std::string item_comment(bool code, bool reached, const std::string &note) {
  std::string text = code && !reached ? "unreached" : "";
  if (!note.empty())
    text += (text.empty() ? "" : "; ") + note;
  return text;
}

// 11 bytes give a row of 8 pairs and one of 3, the same split that cut_items uses for continuation
// rows. No bytes give no rows.
std::vector<std::string> byte_rows(const std::vector<uint8_t> &bytes) {
  std::vector<std::string> rows;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % ROW_BYTES == 0)
      rows.emplace_back();
    char part[4];
    std::snprintf(part, sizeof part, "%s%02x", i % ROW_BYTES ? " " : "", bytes[i]);
    rows.back() += part;
  }
  return rows;
}

}  // namespace sim::view
