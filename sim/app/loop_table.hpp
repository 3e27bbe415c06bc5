// What `loops` lists of every loop the survey found, kept small: a large image
// holds tens of thousands of loops until they are sorted, and the table shows
// counts and the first few addresses of each list. A row keeps the whole loop
// (its blocks, instructions and forest) only when asked, for --json and the
// main job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "loop_survey.hpp"

namespace sim::app {

enum class LoopOrder { size, address, function };

// One loop of a nest as its line in the table shows it.
struct NestLine {
  int depth = 1;
  ea_t header_ea = 0;
  bool reducible = true;
  uint32_t block_count = 0;
  uint32_t instruction_count = 0;
  uint32_t entry_count = 0;  // an irreducible loop's entries; 0 for a reducible one
  uint32_t exit_count = 0;   // the distinct targets of its exits
};

struct LoopRow {
  const Function *function = nullptr;
  ea_t first_ea = 0;  // its lowest instruction
  ea_t header_ea = 0;
  uint32_t block_count = 0;
  uint32_t instruction_count = 0;
  uint32_t entry_count = 0;
  uint32_t range_count = 0;                 // merged ranges of its blocks
  uint32_t first_line = 0, line_count = 0;  // its nest, in LoopTable's lines
  // In LoopTable's addresses: the listed ranges' bounds, then each nest line's
  // listed entries and exit targets.
  uint32_t first_address = 0;
  std::unique_ptr<PaintedLoop> whole;  // when the table keeps whole loops
};

class LoopTable {
 public:
  explicit LoopTable(bool keep_whole) : keep_whole_(keep_whole) {}

  void add(PaintedLoop &&loop);
  // Largest first (more instructions, more blocks, lower address), then, for
  // the other orders, stable by address or by function name and address.
  void sort(LoopOrder order);
  void keep_first(size_t count);

  const std::deque<LoopRow> &rows() const { return rows_; }
  // One line per row, its nest under it (at most nest_lines lines of it, then
  // "... N more loops inside"); the function column as wide as the widest
  // name shown.
  void print(std::ostream &out, size_t nest_lines = SIZE_MAX) const;

 private:
  bool keep_whole_;
  // Deques: they grow without a copy of what they hold.
  std::deque<LoopRow> rows_;
  std::deque<NestLine> lines_;
  std::deque<ea_t> addresses_;
};

}  // namespace sim::app
