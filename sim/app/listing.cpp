#include "listing.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>

#include "commands.hpp"
#include "kernel.hpp"
#include "listing_items.hpp"
#include "loop_nest.hpp"
#include "instruction_set.hpp"
#include "utf8_text.hpp"

namespace sim::app {

namespace {

bool is_head(flags_t f) { return (f & MS_CLASS) == FF_CODE || (f & MS_CLASS) == FF_DATA; }

// Where ea's bytes come from, and the first address past ea where that may
// change.
struct Backing {
  enum Kind { file, zero_fill, unmapped } kind;
  uint64_t until;
  bool in_database = true;  // false where the database maps nothing
};

// The database maps a section only as far as its file bytes when its zero
// fill passes 16 MiB: the image (null for a fixture) still says it is zero.
Backing backing_at(const Database &db, const Image *image, ea_t ea) {
  const std::vector<Database::Segment> &segments = db.segments();
  auto after = std::upper_bound(segments.begin(), segments.end(), ea,
                                [](ea_t a, const Database::Segment &s) { return a < s.start; });
  if (after != segments.begin()) {
    const Database::Segment &s = *std::prev(after);
    if (ea - s.start < s.size) {
      const uint64_t stored_end = uint64_t(s.start) + s.stored;
      if (ea < stored_end)
        return {Backing::file, stored_end};
      return {Backing::zero_fill, uint64_t(s.start) + s.size};
    }
  }
  const uint64_t next = after == segments.end() ? uint64_t(1) << 32 : after->start;
  if (const Segment *in = image ? image->segment_at(ea) : nullptr;
      in != nullptr && ea - in->start >= in->stored)
    return {Backing::zero_fill, std::min<uint64_t>(next, uint64_t(in->start) + in->size), false};
  return {Backing::unmapped, next, false};
}

// Cuts a function's range into lines: what both counting and listing walk.
class LineCutter {
 public:
  LineCutter(const Database &db, const Image *image, sim::view::Decoder decoder,
             const Function &fn, const std::vector<BlockSpec> &chart)
      : db_(db), image_(image), decoder_(std::move(decoder)), fn_(fn) {
    for (size_t i = 0; i < chart.size(); ++i)
      block_starts_.emplace_back(chart[i].start, static_cast<int>(i));
    // The first block of a start is the one it labels.
    std::stable_sort(block_starts_.begin(), block_starts_.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
  }

  // The block that starts at ea, or -1.
  int block_at(ea_t ea) const {
    auto it = std::lower_bound(block_starts_.begin(), block_starts_.end(), ea,
                               [](const std::pair<ea_t, int> &b, ea_t a) { return b.first < a; });
    return it != block_starts_.end() && it->first == ea ? it->second : -1;
  }

  // The end of the line that starts at `at`, and what backs it; the item
  // there when the line is one.
  uint64_t line_end(uint64_t at, Backing::Kind &kind, sim::view::Item *item = nullptr) const {
    const ea_t ea = static_cast<ea_t>(at);
    const flags_t f = db_.flags(ea);
    const Backing backing = backing_at(db_, image_, ea);
    kind = backing.kind;
    uint64_t end = at + 1;
    if (is_head(f) || backing.kind == Backing::file) {
      sim::view::Item cut = sim::view::cut_item(
          db_, decoder_, ea,
          backing.kind == Backing::file ? std::min<uint64_t>(fn_.end, backing.until) : fn_.end,
          [this](ea_t a) { return boundary(a); });
      end = at + cut.size;
      if (item != nullptr)
        *item = std::move(cut);
      return end;
    }
    const uint64_t limit = std::min<uint64_t>(fn_.end, backing.until);
    if (!backing.in_database)
      // Addresses outside every segment hold nothing but a fixture's marks.
      return std::min(limit, next_mark_outside(at + 1, limit));
    while (end < limit && !is_head(db_.flags(static_cast<ea_t>(end))) &&
           !boundary(static_cast<ea_t>(end)))
      ++end;
    return end;
  }

 private:
  // A line must start where a block starts or an item is painted.
  bool boundary(ea_t ea) const { return block_at(ea) >= 0 || db_.color(ea) != DEFAULT_COLOR; }
  // The first address in [from, limit) outside every segment that holds a
  // mark or a colour, or starts a block; limit when none does.
  uint64_t next_mark_outside(uint64_t from, uint64_t limit) const {
    uint64_t next = db_.next_state_outside(static_cast<ea_t>(std::min<uint64_t>(from, limit)));
    auto block = std::lower_bound(block_starts_.begin(), block_starts_.end(), from,
                                  [](const std::pair<ea_t, int> &b, uint64_t a) { return b.first < a; });
    if (block != block_starts_.end())
      next = std::min<uint64_t>(next, block->first);
    return std::min(next, limit);
  }

  const Database &db_;
  const Image *image_;
  sim::view::Decoder decoder_;
  const Function &fn_;
  std::vector<std::pair<ea_t, int>> block_starts_;  // ascending
};

// "4026531464 zero bytes not in the file", "16 bytes outside every segment".
std::string run_text(Backing::Kind kind, uint64_t size) {
  const std::string count = std::to_string(size) + " ";
  if (kind == Backing::zero_fill)
    return count + (size == 1 ? "zero byte" : "zero bytes") + " not in the file";
  return count + (size == 1 ? "byte" : "bytes") + " outside every segment";
}

}  // namespace

ListedLines visit_listing(const Program &program, const Function &fn,
                          const std::vector<BlockSpec> &chart, const sim::view::LoopNest &loops,
                          ea_t cursor, const std::function<void(const ListingLine &)> &visit,
                          size_t max_lines) {
  const Database &db = program.db();
  // The items' own references are not listed (a block's label line says who
  // refers to it): decoding needs no wait for them.
  const LineCutter cut(db, program.elf(), view_decoder(program, DecodedReferences::none), fn,
                       chart);
  Backing::Kind kind = Backing::file;
  // Counted first, without decoding: which lines are shown depends on where
  // the cursor's line is among them all.
  ListedLines listed;
  size_t cursor_line = 0;
  for (uint64_t at = fn.start; at < fn.end; ++listed.total) {
    const uint64_t end = cut.line_end(at, kind);
    if (at <= cursor && cursor < end)
      cursor_line = listed.total;
    at = end;
  }
  if (listed.total > max_lines)
    listed.first = std::min(cursor_line - std::min(cursor_line, max_lines / 2),
                            listed.total - max_lines);
  // Lines are cut while the references are still being found, up to a
  // bound (a huge function is never held whole); their label lines get the
  // references once they are there.
  constexpr size_t most_ahead = 8192;
  std::vector<ListingLine> ahead;
  const CrossReferences *xrefs = nullptr;
  bool have_xrefs = false;
  const auto with_xrefs = [&](ListingLine &line) {
    if (xrefs && line.block >= 0)
      line.xrefs = xrefs->text(*program.elf(), line.address);
    visit(line);
  };
  // Waits for the references, then hands on the lines cut meanwhile.
  const auto catch_up = [&] {
    xrefs = program.xrefs();
    have_xrefs = true;
    for (ListingLine &early : ahead)
      with_xrefs(early);
    ahead.clear();
  };
  const auto pass_on = [&](ListingLine &line) {
    if (!have_xrefs && !program.xrefs_ready() && ahead.size() < most_ahead) {
      ahead.push_back(std::move(line));
      return;
    }
    if (!have_xrefs)
      catch_up();
    with_xrefs(line);
  };
  size_t line_number = 0;
  for (uint64_t at = fn.start; at < fn.end && listed.shown < max_lines; ++line_number) {
    sim::view::Item item;
    const uint64_t end = cut.line_end(at, kind, &item);
    if (line_number < listed.first) {
      at = end;
      continue;
    }
    const ea_t ea = static_cast<ea_t>(at);
    if (listed.shown++ == 0)
      listed.first_address = ea;
    listed.end_address = static_cast<ea_t>(end);
    const flags_t f = db.flags(ea);
    ListingLine line;
    line.number = line_number;
    line.address = ea;
    line.size = static_cast<uint32_t>(end - at);
    if (kind != Backing::file && !is_head(f)) {
      line.text = run_text(kind, end - at);
    } else {
      line.text = std::move(item.text);
      line.code = item.code;
      line.reached = item.reached;
      // All of an instruction's bytes; of data, as many as its text shows.
      const uint64_t listed_end =
          item.code ? end : std::min<uint64_t>(end, at + sim::view::ROW_BYTES);
      // A head past the file's bytes shows its zeros when they fit a row.
      if (kind == Backing::file || end - at <= sim::view::ROW_BYTES)
        for (uint64_t a = at; a < listed_end; ++a)
          line.bytes.push_back(db.byte(static_cast<ea_t>(a)).value_or(0));
    }
    line.cursor = ea <= cursor && cursor < end;
    if (db.color(ea) != DEFAULT_COLOR)
      line.color = db.color(ea);
    line.block = cut.block_at(ea);
    if (line.block >= 0) {
      line.successors = chart[static_cast<size_t>(line.block)].successors;
      for (int s : line.successors)
        if (s >= 0 && static_cast<size_t>(s) < chart.size())
          line.successor_labels.push_back(chart[static_cast<size_t>(s)].start == fn.start
                                              ? fn.name.str()
                                              : block_label(chart[static_cast<size_t>(s)].start));
      line.label = ea == fn.start ? fn.name.str() : block_label(ea);
      const int loop = loops.forest().loop_of(line.block);
      line.loop_depth = loop < 0 ? 0 : loops.forest().depth(loop);
      assert(program.xrefs_cover(ea) && "a label line's references were not kept");
    }
    pass_on(line);
    at = end;
  }
  if (!have_xrefs)
    catch_up();
  return listed;
}

std::string ansi_background(bgcolor_t color) {
  char text[48];
  std::snprintf(text, sizeof text, "\x1b[48;2;%u;%u;%um\x1b[30m", color & 0xFF, (color >> 8) & 0xFF,
                (color >> 16) & 0xFF);
  return text;
}

void print_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, bool ansi, std::ostream &out, bool loop_notes, size_t max_lines) {
  const sim::view::LoopNest loops(program.db(), chart, program.instructions());
  const std::map<ea_t, std::string> notes =
      loop_notes ? sim::view::listing_notes(program.db(), fn, loops, loops.block_at(cursor))
                 : std::map<ea_t, std::string>{};
  // Lines go out in batches: a terminal's line-buffered stream would make a
  // write of every line, and a large function has tens of thousands.
  constexpr std::streamoff batch_bytes = 1 << 16;
  std::ostringstream batch;
  batch.copyfmt(out);
  bool first = true;
  const ListedLines listed = visit_listing(program, fn, chart, loops, cursor, [&](const ListingLine &line) {
    if (first && line.number > 0)
      batch << "   ... " << line.number << " lines before " << hex(line.address)
            << " are not listed (vantro-sim view lists them)\n";
    first = false;
    if (line.block >= 0) {
      const std::string comment =
          sim::view::label_comment(line.successor_labels, line.loop_depth, line.xrefs);
      batch << sim::view::terminal_text("          " + line.label + ":" +
                                        (comment.empty() ? "" : "  ; " + comment))
            << "\n";
    }
    const std::vector<std::string> rows = sim::view::byte_rows(line.bytes);
    char head[64];
    std::snprintf(head, sizeof head, "%c%c %s  %-24s  ", line.cursor ? '>' : ' ',
                  line.color ? '#' : ' ', hex(line.address).c_str(),
                  rows.empty() ? "" : rows[0].c_str());
    const auto note = notes.find(line.address);
    const std::string comment =
        sim::view::item_comment(line.code, line.reached, note == notes.end() ? "" : note->second);
    std::string text = head + line.text + (comment.empty() ? "" : "  ; " + comment);
    text = sim::view::terminal_text(text);
    if (ansi && line.color)
      batch << ansi_background(*line.color) << text << "\x1b[0m\n";
    else
      batch << text << "\n";
    for (size_t r = 1; r < rows.size(); ++r)
      batch << "   " << hex(line.address + static_cast<ea_t>(r * sim::view::ROW_BYTES)) << "  "
            << rows[r] << "\n";
    if (batch.tellp() >= batch_bytes) {
      out << batch.str();
      batch.str("");
    }
  }, max_lines);
  out << batch.str();
  if (listed.first + listed.shown < listed.total)
    out << "   ... " << listed.total - listed.first - listed.shown
        << " more lines from " << hex(listed.end_address)
        << " are not listed (vantro-sim view lists them)\n";
}

}  // namespace sim::app
