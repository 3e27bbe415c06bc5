/*
 * Turns a whole image into rows that can be scrolled. The constructor cuts the segments once into
 * chunks, which hold address ranges and pointers into the database; rows() then has make_rows
 * build one chunk at a time and keeps the result in a cache limited by row count. Code chunks go
 * through block_labels and cut_items, data chunks through cut_data_rows. Navigation works on pairs
 * of chunk and row and calls rows() for the chunks it enters, so a move can evict rows made
 * earlier. Its arithmetic relies on chunks having at least one row, and address lookup on chunks
 * in ascending order.
 */
#include "image_listing.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "loop_nest.hpp"

namespace sim::view {

namespace {

// A stretch of code between functions is cut into pieces of this many bytes,
// so that showing one does not decode a whole unnamed region.
constexpr ea_t max_gap_chunk = 0x1000;
// Rows kept for chunks shown earlier; the least recently shown go first.
constexpr size_t max_cached_rows = 100000;
// A function longer than this many bytes is listed in pieces of about as many.
constexpr ea_t max_function_chunk = 0x10000;

flags_t item_class(flags_t flags) { return flags & MS_CLASS; }

bool is_head(flags_t flags) {
  const flags_t cls = item_class(flags);
  return cls == FF_CODE || cls == FF_DATA;
}

bool is_head_of(flags_t flags, void * /*ud*/) { return is_head(flags); }

// Leaves size at 0, so that contains() matches no address in a heading or label; callers set it
// for rows that cover bytes.
Row make_row(RowKind kind, ea_t ea, std::string text) {
  Row row;
  row.kind = kind;
  row.ea = ea;
  row.text = std::move(text);
  return row;
}

}  // namespace

std::string address_text(ea_t ea) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", ea);
  return text;
}

// Used for a block's own label row and for the successor lists that point to it, so both spell the
// label alike.
std::string block_label(ea_t ea) { return "loc_" + address_text(ea); }

std::string label_comment(const Row &row) {
  return row.block ? label_comment(row.successor_labels, row.loop_depth, row.xrefs) : "";
}

// The three members change together: recent_ lists the keys of cache_, and cached_rows_ is the sum
// of its row counts. References that rows() returned earlier dangle after this.
void Listing::forget_rows() {
  cache_.clear();
  recent_.clear();
  cached_rows_ = 0;
}

// An 11-byte instruction lists all 11 bytes, which takes one extra row; a 100-byte data item lists
// 8 and takes none.
uint32_t listed_bytes(const Row &row) { return row.code ? row.size : std::min(row.size, ROW_BYTES); }

// Any pointer size but 8 becomes 4. Chunks keep the addresses of the database's functions and
// segments, not copies. Empty functions and segments are left out, as they would give chunks
// without bytes.
Listing::Listing(Database &db, Decoder decoder, unsigned pointer_size)
    : db_(db), decoder_(std::move(decoder)), pointer_size_(pointer_size == 8 ? 8 : 4) {
  std::vector<const Function *> functions;
  for (const Function &fn : db.functions())
    if (fn.start < fn.end)
      functions.push_back(&fn);
  // Stable, so of two functions with the same start the one that comes first in the database gets
  // the chunk.
  std::stable_sort(functions.begin(), functions.end(),
                   [](const Function *a, const Function *b) { return a->start < b->start; });
  for (const Database::Segment &segment : db.segments())
    if (segment.start < segment.end())
      add_segment_chunks(segment, functions);
  // The one chunk with a null segment; make_rows turns it into a single message row, so that
  // last_row() and step() always have a row to land on.
  if (chunks_.empty())
    chunks_.push_back(Chunk{0, 0, nullptr, nullptr, true});
}

void Listing::add_segment_chunks(const Database::Segment &segment,
                                 const std::vector<const Function *> &functions) {
  const size_t first = chunks_.size();
  // A gap of 0x2800 bytes becomes pieces of 0x1000, 0x1000 and 0x800. Comparing to - from, not
  // from + max_gap_chunk, keeps the sum from wrapping near the top of the address space.
  auto add_gap = [&](ea_t from, ea_t to) {
    while (from < to) {
      const ea_t piece_end = to - from > max_gap_chunk ? from + max_gap_chunk : to;
      chunks_.push_back(Chunk{from, piece_end, nullptr, &segment, false});
      from = piece_end;
    }
  };
  if (!segment.executable) {
    // Splits off the zero fill: a segment at 0x403000 of size 0x1000 with 0x600 bytes stored gives
    // pieces up to 0x403600 and one zero fill chunk from there to 0x404000. The min covers a
    // stored count above the size.
    const ea_t stored_end = segment.start + static_cast<ea_t>(std::min<size_t>(segment.stored, segment.size));
    add_gap(segment.start, stored_end);
    if (stored_end < segment.end())
      chunks_.push_back(Chunk{stored_end, segment.end(), nullptr, &segment, false, false, true});
    if (chunks_.size() == first)
      chunks_.push_back(Chunk{segment.start, segment.end(), nullptr, &segment, false});
    chunks_[first].heading = true;
    return;
  }
  ea_t at = segment.start;
  // Starts at the first function inside the segment; bytes of one that starts before the segment
  // are listed as a gap.
  auto fn = std::lower_bound(functions.begin(), functions.end(), segment.start,
                             [](const Function *f, ea_t ea) { return f->start < ea; });
  for (; fn != functions.end() && (*fn)->start < segment.end(); ++fn) {
    // A function starting inside the one before it is listed as part of that one.
    if ((*fn)->start < at)
      continue;
    add_gap(at, (*fn)->start);
    ea_t end = std::min((*fn)->end, segment.end());
    // Ends the chunk where a later function starts, so that chunks never overlap: with functions
    // at 0x1000-0x1100 and 0x1080-0x10c0, the first chunk ends at 0x1080.
    if (fn + 1 != functions.end() && (*(fn + 1))->start > (*fn)->start)
      end = std::min(end, (*(fn + 1))->start);
    add_function_chunks(**fn, end, segment);
    at = end;
  }
  add_gap(at, segment.end());
  if (chunks_.size() == first)
    chunks_.push_back(Chunk{segment.start, segment.end(), nullptr, &segment, false});
  chunks_[first].heading = true;
}

// Defined here, where LoopNest is complete, because the unique_ptr member must be able to delete
// it.
Listing::~Listing() = default;

void Listing::add_function_chunks(const Function &fn, ea_t end, const Database::Segment &segment) {
  ea_t from = fn.start;
  // Pieces start at heads, which the analyzer marks on first use.
  if (end - from > max_function_chunk)
    db_.prepare(fn);
  while (end - from > max_function_chunk) {
    // A piece has to begin at a head because cut_items starts cutting at the chunk's first byte,
    // and starting inside an instruction would decode something else. When no further head is
    // found, the rest stays one piece however long it is.
    const ea_t head = db_.next_that(from + max_function_chunk - 1, end, is_head_of, nullptr);
    if (head == NO_ADDRESS)
      break;
    chunks_.push_back(Chunk{from, head, &fn, &segment, false, from != fn.start});
    from = head;
  }
  chunks_.push_back(Chunk{from, end, &fn, &segment, false, from != fn.start});
}

// Works because add_function_chunks appends the pieces of a function one after another, with
// continued set on all but the first.
std::pair<size_t, size_t> Listing::function_chunks(size_t chunk) const {
  size_t first = chunk;
  while (first > 0 && chunks_[first].continued)
    --first;
  size_t end = chunk + 1;
  while (end < chunks_.size() && chunks_[end].continued)
    ++end;
  return {first, end};
}

// A least recently used cache: a hit moves the chunk to the front of recent_, a miss makes the
// rows and evicts from the back.
const std::vector<Row> &Listing::rows(size_t chunk) {
  auto cached = cache_.find(chunk);
  if (cached != cache_.end()) {
    recent_.remove(chunk);
    recent_.push_front(chunk);
    return cached->second;
  }
  std::vector<Row> made = make_rows(chunks_[chunk]);
  cached_rows_ += made.size();
  // Runs before the new chunk enters recent_, so the rows about to be returned are never evicted,
  // even when they alone exceed the limit. With 99000 rows kept and 3000 new ones, old chunks go
  // until the total is 100000 or less.
  while (cached_rows_ > max_cached_rows && !recent_.empty()) {
    const size_t oldest = recent_.back();
    recent_.pop_back();
    cached_rows_ -= cache_[oldest].size();
    cache_.erase(oldest);
  }
  recent_.push_front(chunk);
  return cache_.emplace(chunk, std::move(made)).first->second;
}

// Puts the segment heading first, then the function's name, then the items. A continued piece gets
// no name row.
std::vector<Row> Listing::make_rows(const Chunk &chunk) {
  std::vector<Row> rows;
  if (chunk.segment == nullptr) {
    rows.push_back(make_row(RowKind::segment, 0, "the image has no segments"));
    return rows;
  }
  const Database::Segment &segment = *chunk.segment;
  if (chunk.heading) {
    char heading[160];
    std::snprintf(heading, sizeof heading, "segment %s %s-%s, %s, %zu bytes",
                  segment.name.empty() ? "(unnamed)" : segment.name.c_str(),
                  address_text(segment.start).c_str(), address_text(segment.end()).c_str(),
                  segment.executable ? "code" : "data", static_cast<size_t>(segment.size));
    rows.push_back(make_row(RowKind::segment, segment.start, heading));
  }
  if (!segment.executable) {
    cut_data_rows(chunk, rows);
    return rows;
  }
  BlockLabels labels;
  if (chunk.function != nullptr) {
    // The analyzer marks the function's instruction heads on first use.
    db_.prepare(*chunk.function);
    labels = block_labels(chunk);
  }
  if (chunk.function != nullptr && !chunk.continued) {
    Row label = make_row(RowKind::label, chunk.start, chunk.function->name);
    // The entry block's label and the function's name share one row: the block's facts are kept
    // under the function's name, and the entry is erased so that cut_items does not add a second
    // label at this address.
    const auto own = labels.find(chunk.start);
    if (own != labels.end()) {
      own->second.text = label.text;
      label = own->second;
      labels.erase(own);
    }
    rows.push_back(std::move(label));
  }
  cut_items(chunk, rows, std::move(labels));
  return rows;
}

// Makes the label rows of the blocks that start inside this chunk. Chart and loops cover the whole
// function and are computed again only when the function changes, so scrolling through its pieces
// reuses them.
Listing::BlockLabels Listing::block_labels(const Chunk &chunk) {
  BlockLabels labels;
  if (labelled_ != chunk.function) {
    // The old nest goes first, since it was built from the chart that the next line replaces.
    labelled_loops_.reset();
    labelled_chart_ = db_.chart_of(*chunk.function, FC_NOEXT);
    labelled_loops_ = std::make_unique<LoopNest>(db_, labelled_chart_);
    labelled_ = chunk.function;
  }
  const std::vector<BlockSpec> &chart = labelled_chart_;
  const LoopNest &loops = *labelled_loops_;
  for (size_t b = 0; b < chart.size(); ++b) {
    const BlockSpec &chart_block = chart[b];
    // Where two blocks start at one address, the first in the chart keeps the label.
    if (chart_block.start < chunk.start || chart_block.start >= chunk.end || labels.count(chart_block.start))
      continue;
    Row label = make_row(RowKind::label, chart_block.start, block_label(chart_block.start));
    label.block = true;
    for (int s : chart_block.successors)
      if (s >= 0 && static_cast<size_t>(s) < chart.size()) {
        const ea_t to = chart[static_cast<size_t>(s)].start;
        label.successors.push_back(to);
        // The function's start is shown under its name, as make_rows labels it, so a jump back to
        // the entry does not read as a loc_ label.
        label.successor_labels.push_back(to == chunk.function->start ? chunk.function->name.str()
                                                                     : block_label(to));
      }
    const int loop = loops.forest().loop_of(static_cast<int>(b));
    label.loop_depth = loop < 0 ? 0 : loops.forest().depth(loop);
    labels.emplace(chart_block.start, std::move(label));
  }
  return labels;
}

// Takes labels by value because the label rows are moved out of it. The keys stay in the map, so
// the boundary test still works. The loop advances because cut_item returns at least one byte and
// ends at or before chunk.end.
void Listing::cut_items(const Chunk &chunk, std::vector<Row> &rows, BlockLabels labels) {
  // A row starts at every block start and every painted byte.
  const Boundary boundary = [&](ea_t at) {
    return labels.count(at) != 0 || db_.color(at) != DEFAULT_COLOR;
  };
  ea_t ea = chunk.start;
  while (ea < chunk.end) {
    Item item = cut_item(db_, decoder_, ea, chunk.end, boundary);
    Row row = make_row(RowKind::item, ea, std::move(item.text));
    row.size = item.size;
    row.code = item.code;
    row.reached = item.reached;
    row.names = std::move(item.names);
    if (!item.xrefs.empty()) {
      // References to the first address belong on the function's label, which make_rows has
      // already pushed; those to other blocks go on labels still waiting in the map.
      if (ea == chunk.start && !rows.empty() && rows.back().kind == RowKind::label)
        rows.back().xrefs = item.xrefs;
      else if (const auto label = labels.find(ea); label != labels.end())
        label->second.xrefs = item.xrefs;
    }
    if (const auto label = labels.find(ea); label != labels.end())
      rows.push_back(std::move(label->second));
    const uint32_t listed = listed_bytes(row);
    rows.push_back(std::move(row));
    // For an 11-byte instruction this adds one row at ea + 8 with size 3. The item row keeps the
    // full size of 11.
    for (uint32_t from = ROW_BYTES; from < listed; from += ROW_BYTES) {
      Row more = make_row(RowKind::more, ea + from, "");
      more.size = std::min(ROW_BYTES, listed - from);
      rows.push_back(std::move(more));
    }
    ea += item.size;
  }
}

void Listing::cut_data_rows(const Chunk &chunk, std::vector<Row> &rows) {
  // One row spans the whole fill, so locate() finds any address in it without a row for every few
  // bytes.
  if (chunk.zero_fill) {
    const ea_t size = chunk.end - chunk.start;
    Row row = make_row(RowKind::item, chunk.start,
                       std::to_string(size) + (size == 1 ? " zero byte" : " zero bytes") +
                           " not in the file");
    row.size = size;
    rows.push_back(std::move(row));
    return;
  }
  for (ea_t ea = chunk.start; ea < chunk.end && ea >= chunk.start;) {
    Item item = cut_data(db_, ea, chunk.end, pointer_size_);
    Row row = make_row(RowKind::item, ea, std::move(item.text));
    row.size = item.size;
    row.names = std::move(item.names);
    rows.push_back(std::move(row));
    ea += item.size;
  }
}

// Returns chunks_.size() for an address below the first chunk. The result may still end before ea,
// in a hole between segments, so locate() checks the end.
size_t Listing::chunk_at(ea_t ea) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), ea,
                             [](ea_t a, const Chunk &c) { return a < c.start; });
  return it == chunks_.begin() ? chunks_.size() : static_cast<size_t>(it - chunks_.begin() - 1);
}

Position Listing::last_row() {
  const size_t last = chunks_.size() - 1;
  return Position{last, rows(last).size() - 1};
}

// From row 7 of a 10-row chunk, 5 steps on: 2 rows are left, entering the next chunk uses a third,
// and the last 2 lead to its row 2. Rows are made for the chunks crossed, so a long jump costs as
// much as showing them.
Position Listing::step(Position from, long count) {
  Position at = from;
  while (count > 0) {
    const size_t in_chunk = rows(at.chunk).size();
    const size_t left = in_chunk - 1 - at.row;
    if (static_cast<size_t>(count) <= left) {
      at.row += static_cast<size_t>(count);
      return at;
    }
    if (at.chunk + 1 == chunks_.size())
      return Position{at.chunk, in_chunk - 1};
    count -= static_cast<long>(left) + 1;
    at = Position{at.chunk + 1, 0};
  }
  while (count < 0) {
    if (static_cast<size_t>(-count) <= at.row) {
      at.row -= static_cast<size_t>(-count);
      return at;
    }
    if (at.chunk == 0)
      return Position{0, 0};
    count += static_cast<long>(at.row) + 1;
    at = Position{at.chunk - 1, rows(at.chunk - 1).size() - 1};
  }
  return at;
}

// Tests from itself first. From a continuation row, going back finds the item it belongs to, going
// forward the item after it.
std::optional<Position> Listing::item_from(Position from, int dir) {
  Position at = from;
  for (;;) {
    const std::vector<Row> &in_chunk = rows(at.chunk);
    if (in_chunk[at.row].kind == RowKind::item)
      return at;
    if (dir > 0) {
      if (at.row + 1 < in_chunk.size())
        ++at.row;
      else if (at.chunk + 1 < chunks_.size())
        at = Position{at.chunk + 1, 0};
      else
        return std::nullopt;
    } else {
      if (at.row > 0)
        --at.row;
      else if (at.chunk > 0)
        at = Position{at.chunk - 1, rows(at.chunk - 1).size() - 1};
      else
        return std::nullopt;
    }
  }
}

// Gives back from unchanged when the listing has no item at all.
Position Listing::nearest_item(Position from) {
  if (std::optional<Position> ahead = item_from(from, 1))
    return *ahead;
  return item_from(from, -1).value_or(from);
}

std::optional<Position> Listing::locate(ea_t ea) {
  const size_t chunk = chunk_at(ea);
  if (chunk == chunks_.size() || ea >= chunks_[chunk].end)
    return std::nullopt;
  const std::vector<Row> &in_chunk = rows(chunk);
  // Finds the last row starting at or before ea, then walks back over labels and continuation rows
  // to an item. For an 11-byte instruction at 0x1000, address 0x1009 lands on the row at 0x1008
  // and then on its item.
  auto it = std::upper_bound(in_chunk.begin(), in_chunk.end(), ea,
                             [](ea_t a, const Row &r) { return a < r.ea; });
  while (it != in_chunk.begin()) {
    --it;
    if (it->kind == RowKind::item)
      return it->contains(ea)
                 ? std::optional<Position>(Position{chunk, size_t(it - in_chunk.begin())})
                 : std::nullopt;
  }
  return std::nullopt;
}

std::optional<Position> Listing::function_step(Position from, int dir) {
  const auto starts_function = [&](size_t c) {
    return chunks_[c].function != nullptr && !chunks_[c].continued;
  };
  if (dir > 0) {
    for (size_t c = from.chunk + 1; c < chunks_.size(); ++c)
      if (starts_function(c))
        return item_from(Position{c, 0}, 1);
    return std::nullopt;
  }
  // Starts before the first piece of the current function, so that going back from a later piece
  // does not stop at the same function. From a gap it reaches the function before it.
  for (size_t c = function_chunks(from.chunk).first; c-- > 0;)
    if (starts_function(c))
      return item_from(Position{c, 0}, 1);
  return std::nullopt;
}

}  // namespace sim::view
