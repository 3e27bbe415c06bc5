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
#include "loop_nest.hpp"
#include "program.hpp"

namespace sim::app {

struct ListingLine {
  size_t number = 0;  // among the function's lines, from 0
  ea_t address = 0;
  uint32_t size = 0;           // the bytes the line covers
  std::vector<uint8_t> bytes;  // their values; empty for bytes the file does not hold
  std::string text;
  bool code = false;     // an instruction
  bool reached = false;  // one that the database holds as code: some block reached it
  bool cursor = false;
  std::optional<bgcolor_t> color;  // painted, and with what
  int block = -1;                  // the block that starts here, or -1
  std::vector<int> successors;     // that block's
  std::vector<std::string> successor_labels;  // their labels, as their own label lines say
  std::string label;               // that block's: the function's name, else loc_XXXXXXXX
  int loop_depth = 0;              // of the innermost loop that holds that block, 0 for none
  std::string xrefs;               // who refers to that block (CrossReferences::text), or empty
};

// The most lines that one listing shows: a function with more shows the
// lines around the cursor's (at most this many), so that what `show` writes
// is bounded whatever the function's size; `view` lists it all.
constexpr size_t MAX_LISTED_LINES = 100000;

// Which of a function's lines a listing showed.
struct ListedLines {
  size_t total = 0;  // the function's lines
  size_t first = 0;  // the first shown, counted from 0
  size_t shown = 0;
  ea_t first_address = 0, end_address = 0;  // of the lines shown
};

// The lines of [fn.start, fn.end), with the chart's block starts labelled,
// one at a time: a huge function is never held whole (while the cross
// references are still being found, a few thousand lines are cut ahead and
// visited once they are there). Bytes that the file
// holds are cut into items as the viewer and the page cut them
// (sim::view::cut_item: instructions decoded also where no block reached
// them); a run of bytes that the file does not hold (zero fill past a
// segment's bytes, or addresses outside every segment) that no head, block
// start or colour breaks is one line however long. At most max_lines lines are visited: those around the
// cursor's line when there are more.
ListedLines visit_listing(const Program &program, const Function &fn,
                          const std::vector<BlockSpec> &chart, const sim::view::LoopNest &loops,
                          ea_t cursor, const std::function<void(const ListingLine &)> &visit,
                          size_t max_lines = MAX_LISTED_LINES);

// Text lines: "CP ADDRESS  BYTES  TEXT", C '>' on the cursor's line, P '#' on a
// painted one, then "  ; COMMENT" (sim::view::item_comment: "unreached" for
// an instruction no block reached, and with loop_notes the notes around the
// cursor, sim::view::listing_notes: its loops' and why a call never
// returns); with `ansi` a painted line also gets its colour as a 24-bit
// background. An instruction's bytes past the first 8 follow on rows of their
// own, "   ADDRESS  BYTES". Each block opens with its label line: "LABEL:  ;
// -> loc_..., ...; loop depth D; xrefs: ..." (sim::view::label_comment, the
// parts that apply). Lines
// not shown (past max_lines) are one line each side: "... N lines before
// 0x... not listed (vantro-sim view lists them)".
void print_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, bool ansi, std::ostream &out, bool loop_notes = false,
                   size_t max_lines = MAX_LISTED_LINES);

// The background escape for a 0xBBGGRR colour, black text over it.
std::string ansi_background(bgcolor_t color);

}  // namespace sim::app
