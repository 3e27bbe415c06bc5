// How the listing cuts bytes into items and words them: the one model that
// `show` (text and JSON), the viewer and the page all list, so that the same
// bytes make the same rows in each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.hpp"

namespace sim::view {

// One instruction as the listing shows it.
struct Decoded {
  uint32_t length = 0;
  std::string text;
  std::string xrefs;  // who refers to its address ("main+0x2c, ..."), empty for none
  // The addresses that text names, with the name as printed, in order.
  std::vector<std::pair<ea_t, std::string>> names;
};

// Decodes the instruction at ea; nothing where the bytes do not decode.
using Decoder = std::function<std::optional<Decoded>(ea_t ea)>;

// Bytes on one row: an item's further bytes wrap to continuation rows, so no
// instruction is ever cut short.
constexpr uint32_t ROW_BYTES = 8;

// One item: an instruction, a data item, or bytes that are neither.
struct Item {
  uint32_t size = 0;
  std::string text;
  bool code = false;     // an instruction (decoded, or a code head without a decoder)
  bool reached = false;  // the database holds it as code: some block reached it
  std::vector<std::pair<ea_t, std::string>> names;  // Decoded::names
  std::string xrefs;                                // Decoded::xrefs
};

// Where a row must start, whatever item covers the bytes before it (a block
// start, a painted byte).
using Boundary = std::function<bool(ea_t ea)>;

// The item at ea, ending at or before limit (exclusive, above ea) and before
// any head or boundary after ea. With a decoder, bytes that no block reached
// are decoded too (as objdump would) and come back unreached; bytes that do
// not decode, or whose instruction would run into a head, a boundary or the
// limit, are one `db` byte; bytes past a segment's file bytes that no head
// claims are one row of zero fill. Data heads span their tails; without a decoder a
// code head spans its tails and unexplored bytes run to the next head.
Item cut_item(const Database &db, const Decoder &decoder, ea_t ea, uint64_t limit,
              const Boundary &boundary);

// The item at ea in a segment that is not executable, ending at or before
// limit: a C string of 4 printable characters or more with its NUL (`db
// "text", 0`), an aligned pointer of pointer_size bytes (4 or 8) whose value
// lies in a segment (`dd 0x68d27e5b`, named by its value so that the
// viewer follows it), else bytes up to the next multiple of ROW_BYTES, the
// next string (at any address) or the next pointer (at an aligned one).
Item cut_data(const Database &db, ea_t ea, uint64_t limit, unsigned pointer_size);

// "db 0x48, 0x8b, ..." of at most ROW_BYTES of [ea, ea + size).
std::string db_text(const Database &db, ea_t ea, uint32_t size);

// What trails a block's label: "-> loc_00401170, loc_004011aa; loop depth 2;
// xrefs: main+0x2c" (the parts that apply).
std::string label_comment(const std::vector<std::string> &successors, int loop_depth,
                          const std::string &xrefs);

class LoopNest;

// The notes that items of fn trail when the cursor is in `block` of loops'
// chart (-1: none): the notes of the loops around it
// (LoopNest::notes_around), then why a call never returns
// (Database::flow_notes), one "; "-joined note per address.
std::map<ea_t, std::string> listing_notes(const Database &db, const Function &fn,
                                          const LoopNest &loops, int block);

// What trails an item: "unreached" for an instruction that no block reached,
// then the loop note; empty when neither applies.
std::string item_comment(bool code, bool reached, const std::string &note);

// The rows' bytes, ROW_BYTES to a row, as hex pairs: "48 8b 2a".
std::vector<std::string> byte_rows(const std::vector<uint8_t> &bytes);

}  // namespace sim::view
