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
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "line_pool.hpp"
#include "text_page.hpp"

#include "loop_survey.hpp"

namespace sim::app {

enum class LoopOrder { size, address, function, tags };

// A set of tags as bits: xor, copy, scan, table and dispatcher, then one bit
// per algorithm of crypto:NAME.
using TagSet = uint32_t;
TagSet tag_set(const std::vector<std::string> &tags);
std::string tag_text(TagSet tags);  // "xor,crypto:crc32", or "-"
// The tags that `loops --tag NAME` keeps: one tag, or "crypto" for every
// crypto:NAME; nothing for an unknown name.
std::optional<TagSet> tag_filter(const std::string &name);
// The names --tag takes, for its error and --help: "xor, copy, ..., crypto:tea, ...".
std::string tag_names();
// How far up `--sort tags` puts a loop: each crypto algorithm 8, dispatcher
// 4, xor and table 2 each, copy and scan 1 each.
int tag_rank(TagSet tags);

// One loop of a nest as its line in the table shows it.
struct NestLine {
  int depth = 1;
  ea_t header_ea = 0;
  bool reducible = true;
  uint32_t block_count = 0;
  uint32_t instruction_count = 0;
  uint32_t entry_count = 0;  // an irreducible loop's entries; 0 for a reducible one
  uint32_t exit_count = 0;   // the distinct targets of its exits
  TagSet tags = 0;
  // In LoopTable's details: the lines under it that say what it does.
  uint32_t first_detail = 0, detail_count = 0;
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
  TagSet tags = 0;  // every tag of its nest
  // The function column's text, in LoopTable's names, and the columns it takes.
  uint32_t shown_name = 0, name_columns = 0;
  std::unique_ptr<PaintedLoop> whole;  // when the table keeps whole loops
};

// Drops what a table that keeps no whole loop never shows: every exit of each
// nest line but one per target, and which condition takes each exit. Such a
// table makes the same row of the loop before and after; a worker sends its
// loops so (a large function's nests leave by hundreds of thousands of edges
// to a few hundred targets).
void trim_to_shown(PaintedLoop &loop);

class LoopTable {
 public:
  // with_traits: the loops come with what they do (a tags column, and the
  // lines under each nest line).
  explicit LoopTable(bool keep_whole, bool with_traits = false)
      : keep_whole_(keep_whole), with_traits_(with_traits) {}

  void add(PaintedLoop &&loop);
  // An empty table that append takes: one made on another thread, a run of
  // functions at a time, while this one grows in order.
  LoopTable part() const { return LoopTable(keep_whole_, with_traits_); }
  // part's rows after this table's, as if each of its loops were added here.
  void append(LoopTable &&part);
  // Largest first (more instructions, more blocks, lower address), then, for
  // the other orders, stable by address or by function name and address.
  void sort(LoopOrder order);
  void keep_first(size_t count);
  // Drops the rows without any of tags.
  void keep_tagged(TagSet tags);

  const std::deque<LoopRow> &rows() const { return rows_; }
  // One line per row, its nest under it (at most nest_lines lines of it, then
  // "... N more loops inside"), each nest line with what its loop does under
  // it; the function column as wide as the widest name shown.
  void print(std::ostream &out, size_t nest_lines = SIZE_MAX) const;

 private:
  // Rows made at a time by one thread while printing.
  static constexpr size_t part_rows = 1024;
  // The widths of the columns that the widest row sets.
  struct Columns {
    size_t name = std::string_view("function").size();
    size_t tags = std::string_view("tags").size();
  };
  // Each set of tags as text once: a table holds few distinct sets.
  struct TagTexts {
    std::unordered_map<TagSet, std::string> texts;
    const std::string &of(TagSet tags);
  };
  void put_row(TextPage &page, size_t i, const Columns &columns, size_t nest_lines,
               TagTexts &tag_texts) const;

  bool keep_whole_;
  bool with_traits_;
  // Deques: they grow without a copy of what they hold.
  std::deque<LoopRow> rows_;
  std::deque<NestLine> lines_;
  std::deque<ea_t> addresses_;
  // Each nest line's words as lines of the pool, most of them shared.
  std::deque<uint32_t> details_;
  LinePool detail_lines_;
  // Each function's column text once; the last function added and its text.
  LinePool names_;
  const Function *named_ = nullptr;
  uint32_t named_id_ = 0, named_columns_ = 0;
};

}  // namespace sim::app
