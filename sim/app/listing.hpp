// The listing of one function as a disassembler shows it: one line per item
// (instruction, data item, run of unexplored bytes), the cursor's line marked,
// painted items with their background colour, block starts labelled.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "program.hpp"

namespace sim::app {

struct ListingLine {
  ea_t address = 0;
  std::vector<uint8_t> bytes;
  std::string text;
  bool cursor = false;
  std::optional<bgcolor_t> color;  // painted, and with what
  int block = -1;                  // the block that starts here, or -1
  std::vector<int> successors;     // that block's
  std::string label;               // that block's: the function's name, else loc_XXXXXXXX
  int loop_depth = 0;              // of the innermost loop that holds that block, 0 for none
  std::string xrefs;               // who refers to that block (CrossReferences::text), or empty
};

// The lines of [fn.start, fn.end), with the chart's block starts labelled,
// one at a time: a huge function is never held whole.
void visit_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, const std::function<void(const ListingLine &)> &visit);

// Notes that trail the lines starting at their addresses ("loop header").
using LineNotes = std::map<ea_t, std::string>;

// Text lines: "CP ADDRESS  BYTES  TEXT", C '>' on the cursor's line, P '#' on a
// painted one, then "  ; NOTE" where notes has one; with `ansi` a painted line
// also gets its colour as a 24-bit background. Each block opens with its
// label line: "LABEL:  ; block N -> S..., loop depth D  ; xrefs: ...".
void print_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, bool ansi, std::ostream &out, const LineNotes &notes = {});

// The background escape for a 0xBBGGRR colour, black text over it.
std::string ansi_background(bgcolor_t color);

}  // namespace sim::app
