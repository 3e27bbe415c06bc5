// The listing of a whole image as a user scrolls it: segments, functions in
// address order under their names, and one row per item. Rows are made one
// chunk (a function, or a stretch of code between functions) at a time when
// first shown, so that a large image costs only what is on screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.hpp"
#include "listing_items.hpp"

namespace sim::view {

class LoopNest;

enum class RowKind {
  segment,  // a segment's heading
  label,    // a function's name above its first item, or a block's label above its first
  item,     // an instruction or a data item: the rows a cursor stops on
  more,     // an instruction's bytes past the item row's ROW_BYTES, ROW_BYTES a row
};

struct Row {
  RowKind kind = RowKind::item;
  ea_t ea = 0;
  uint32_t size = 0;  // bytes the row covers; 0 for headings and labels
  std::string text;   // instruction text, label name or segment heading
  bool code = false;     // an item the database or the decoder takes for code
  bool reached = false;  // code that the database holds: some block reached it
  std::vector<std::pair<ea_t, std::string>> names;  // an instruction's (Decoded::names)
  // A label of a block of the function's chart (the function's own label is
  // its block 0's): the starts of the block's successors, the depth of the
  // innermost loop that holds it (0 for none), who refers to it.
  bool block = false;
  std::vector<ea_t> successors;
  std::vector<std::string> successor_labels;  // their labels, as their own label rows say
  int loop_depth = 0;
  std::string xrefs;

  bool contains(ea_t at) const { return at - ea < size; }
};

// The bytes that an item row and its `more` rows show: all of an
// instruction's, at most ROW_BYTES of other items (their text says "...").
uint32_t listed_bytes(const Row &row);

// What trails a block's label: "-> loc_00401170, loc_004011aa; loop depth 2;
// xrefs: main+0x2c" (the parts that apply), empty for other rows.
std::string label_comment(const Row &row);

// A place in the listing: a chunk and a row within it.
struct Position {
  size_t chunk = 0;
  size_t row = 0;
  bool operator==(const Position &o) const { return chunk == o.chunk && row == o.row; }
  bool operator!=(const Position &o) const { return !(*this == o); }
  bool operator<(const Position &o) const {
    return chunk != o.chunk ? chunk < o.chunk : row < o.row;
  }
};

class Listing {
 public:
  // Items are decoded with decoder when it is given, otherwise cut from the
  // flags words of db (code heads and data heads with their tails). Segments
  // that are not executable are data rows (cut_data, with pointers of
  // pointer_size bytes), their zero fill past the file's bytes one row. db
  // must outlive the listing, and its functions must not change meanwhile.
  Listing(Database &db, Decoder decoder, unsigned pointer_size = 4);
  ~Listing();

  // The listing is never empty: an image without segments has one heading.
  size_t chunk_count() const { return chunks_.size(); }
  // Valid until the next call that makes rows.
  const std::vector<Row> &rows(size_t chunk);
  // A copy: a later call may drop the chunk that held it.
  Row row(Position at) { return rows(at.chunk)[at.row]; }
  // The function a chunk belongs to, or null.
  const Function *function_of(size_t chunk) const { return chunks_[chunk].function; }
  // The chunks of the function that `chunk` belongs to (a long function is
  // listed in several): [first, end); just chunk for a gap.
  std::pair<size_t, size_t> function_chunks(size_t chunk) const;

  Position first_row() const { return Position{0, 0}; }
  Position last_row();
  // `count` rows on (negative: back), stopping at either end.
  Position step(Position from, long count);
  // The next item row at or after `from` going forward (dir > 0) or back;
  // nothing when there is none that way.
  std::optional<Position> item_from(Position from, int dir);
  // The nearest item to `from`: forward first, then back.
  Position nearest_item(Position from);

  // The item row that holds ea, or nothing when no listed item does.
  std::optional<Position> locate(ea_t ea);
  // The first item of the next function after `from` (dir > 0), or of the
  // previous function: the one starting before the function or gap at `from`.
  std::optional<Position> function_step(Position from, int dir);

  // Rows made and still kept: what showing the listing has cost so far.
  size_t cached_rows() const { return cached_rows_; }
  // Drops the rows made so far: the decoder answers more now (the cross
  // references are complete). Positions stay valid: only the rows' texts
  // may change, never how many rows a chunk has.
  void forget_rows();

 private:
  struct Chunk {
    ea_t start = 0;
    ea_t end = 0;
    const Function *function = nullptr;  // the function starting at `start`, or its piece
    const Database::Segment *segment = nullptr;
    bool heading = false;  // the segment's first chunk
    bool continued = false;  // a later piece of `function`, which starts before it
    bool zero_fill = false;  // a segment's bytes past the file's, as one row
  };
  void add_segment_chunks(const Database::Segment &segment,
                          const std::vector<const Function *> &functions);
  // fn's chunks up to end: one, or pieces that start at item heads when fn
  // is long, so that showing a part of it makes rows for that part only.
  void add_function_chunks(const Function &fn, ea_t end, const Database::Segment &segment);
  std::vector<Row> make_rows(const Chunk &chunk);
  // Block starts by address, with their label rows' facts.
  using BlockLabels = std::map<ea_t, Row>;
  BlockLabels block_labels(const Chunk &chunk);
  void cut_items(const Chunk &chunk, std::vector<Row> &rows, BlockLabels labels);
  void cut_data_rows(const Chunk &chunk, std::vector<Row> &rows);
  size_t chunk_at(ea_t ea) const;  // the chunk with the highest start <= ea

  Database &db_;
  Decoder decoder_;
  unsigned pointer_size_;
  std::vector<Chunk> chunks_;
  // The chart and loops of the function whose labels were made last: the
  // pieces of a long function share them.
  const Function *labelled_ = nullptr;
  std::vector<BlockSpec> labelled_chart_;
  std::unique_ptr<LoopNest> labelled_loops_;
  // Rows of recently shown chunks, most recent first, at most a few dozen.
  std::map<size_t, std::vector<Row>> cache_;
  std::list<size_t> recent_;
  size_t cached_rows_ = 0;
};

// "0x00401136" without the 0x: the listing's address column.
std::string address_text(ea_t ea);

// The label of a block start that is no function's: "loc_00401136".
std::string block_label(ea_t ea);

}  // namespace sim::view
