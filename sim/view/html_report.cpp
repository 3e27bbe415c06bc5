/*
 * Builds an HTML page in two stages. add_cursor captures a Snapshot for one cursor: the listing
 * rows with the colours held at that moment, the blocks of the function, its loops and the
 * finished SVG. write then prints the snapshots in the order they were added, one section each. A
 * failed layout does not stop either stage; its message is kept until write reports it.
 */
#include "html_report.hpp"

#include <cstdio>
#include <ostream>

#include "graphviz.hpp"
#include "loop_nest.hpp"
#include "page_text.hpp"
#include "palette.hpp"
#include "report_graph.hpp"
#include "report_listing.hpp"

namespace sim::view {

namespace {

// Has the shape of callback that next_that takes; ud is not needed.
bool is_head(flags_t flags, void * /*ud*/) {
  return (flags & MS_CLASS) == FF_CODE || (flags & MS_CLASS) == FF_DATA;
}

// Whether fn holds at most MAX_PAGE_ITEMS heads; counted no further.
bool fits_a_page(const Database &db, const Function &fn) {
  // The start is tested by itself and the loop adds one for each further head. With exactly
  // MAX_PAGE_ITEMS heads the last search finds nothing and the answer is true; one head more ends
  // the loop with false.
  size_t heads = is_head(db.flags(fn.start), nullptr) ? 1 : 0;
  for (ea_t ea = fn.start; heads <= MAX_PAGE_ITEMS; ++heads) {
    ea = db.next_that(ea, fn.end, is_head, nullptr);
    if (ea == NO_ADDRESS)
      return true;
  }
  return false;
}

// The class names must match those that write prints. The :target rules do the zoom: following
// "enlarge" makes the graph pane the target, which fixes it over the page and swaps the two links,
// and "back to the listing" targets the section instead, which undoes it. The grid areas put the
// listing on the left although the graph comes first in the markup; below 70em they stack with the
// graph on top.
const char page_style[] = R"(
body { font-family: monospace; margin: 1em; color: #000; background: #fff; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; border-top: 1px solid #999; padding-top: 0.5em; }
.panes { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); grid-template-areas: "listing graph"; gap: 1.5em; align-items: start; }
.panes > .listing-pane { grid-area: listing; overflow-x: auto; }
.panes > .graph { grid-area: graph; position: sticky; top: 0; max-height: 100vh; overflow: auto; }
@media (max-width: 70em) { .panes { grid-template-columns: minmax(0, 1fr); grid-template-areas: "graph" "listing"; } .panes > .graph { position: static; max-height: none; } }
.graph .zoom { display: block; text-align: right; font-size: 0.85em; }
.graph .zoom .shrink { display: none; }
.panes > .graph:target { position: fixed; inset: 0; z-index: 10; max-height: none; background: #fff; padding: 1em; }
.graph:target .zoom .enlarge { display: none; }
.graph:target .zoom .shrink { display: inline; }
.graph:target svg { max-width: none; }
.graph svg a { text-decoration: none; }
a { color: inherit; text-decoration: underline dotted; }
td.comment { color: #555; font-weight: normal; }
table.listing { border-collapse: collapse; font-size: 12px; }
table.listing td { padding: 0 0.6em 0 0; white-space: pre; }
tr.label td { font-weight: bold; padding-top: 0.4em; }
tr.cursor { outline: 2px solid #c00000; }
td.bytes { color: #555; }
td.note { color: #555; font-style: italic; }
.graph svg { max-width: 100%; height: auto; }
.note { color: #555; }
.legend span { padding: 0 0.4em; border: 1px solid #999; }
.legend span.edge { border: none; }
)";

}  // namespace

HtmlReport::HtmlReport(Database &db, Decoder decoder, std::string title,
                       const analysis::InstructionFacts *instructions, unsigned pointer_size)
    : db_(db),
      listing_(db, std::move(decoder), pointer_size),
      title_(std::move(title)),
      instructions_(instructions) {}

// Every way out pushes exactly one snapshot, so section numbers follow the order of the calls.
// What could not be shown is explained in graph_note.
void HtmlReport::add_cursor(ea_t cursor) {
  Snapshot shot;
  shot.cursor = cursor;
  shot.painted = db_.colored_count();
  // Tested before any row is read, so a huge function costs only the count of its heads and leaves
  // items and blocks empty.
  if (const Function *fn = db_.function_at(cursor); fn && !fits_a_page(db_, *fn)) {
    shot.function = fn->name;
    shot.function_start = fn->start;
    shot.graph_note = "the function has more than " + std::to_string(MAX_PAGE_ITEMS) +
                      " items, more than a page lists: see it with vantro-sim view, or "
                      "vantro-sim show --json";
    snapshots_.push_back(std::move(shot));
    return;
  }
  // When the listing has no place for the cursor, items stays empty and the graph is still tried.
  const std::optional<Position> at = listing_.locate(cursor);
  if (at) {
    // A long function is listed in pieces: the page shows them all.
    const auto [first, end] = listing_.function_chunks(at->chunk);
    // end is one past the last chunk. Rows that are not items, such as labels, get the default
    // colour without a look in the database.
    for (size_t chunk = first; chunk < end; ++chunk)
      for (const Row &row : listing_.rows(chunk))
        shot.items.push_back(
            Item{row, row.kind == RowKind::item ? db_.color(row.ea) : DEFAULT_COLOR});
  }
  const Function *fn = db_.function_at(cursor);
  // Outside a function the rows gathered above are kept; only the graph and the loop facts are
  // left out.
  if (fn == nullptr) {
    shot.graph_note = "the cursor is in no function";
    snapshots_.push_back(std::move(shot));
    return;
  }
  shot.function = fn->name;
  shot.function_start = fn->start;
  const std::vector<BlockSpec> chart = db_.chart_of(*fn, FC_NOEXT);
  for (const BlockSpec &chart_block : chart) {
    // Blocks are kept in the chart's order, because the successors, cursor_block and the loop
    // forest all refer to a block by its index there.
    Block block{chart_block.start, chart_block.end, chart_block.successors, {}, DEFAULT_COLOR, false};
    // A block shows the colour of its first coloured item: the painter colours
    // heads, and a block may begin on a byte that is not one.
    for (ea_t ea = chart_block.start; ea < chart_block.end && ea >= chart_block.start; ++ea)
      if (db_.color(ea) != DEFAULT_COLOR) {
        block.color = db_.color(ea);
        break;
      }
    // end is exclusive, and the first block that holds the cursor wins. cursor_block stays -1 when
    // none does, and the loop facts are then skipped.
    if (shot.cursor_block < 0 && cursor >= chart_block.start && cursor < chart_block.end)
      shot.cursor_block = static_cast<int>(shot.blocks.size());
    shot.blocks.push_back(std::move(block));
  }
  const LoopNest nest(db_, chart, instructions_);
  shot.notes = listing_notes(db_, *fn, nest, shot.cursor_block);
  if (shot.cursor_block >= 0) {
    const int loop = nest.forest().loop_of(shot.cursor_block);
    // A negative number means that the cursor's block is in no loop, and loop_words stays empty.
    if (loop >= 0) {
      const LoopFacts facts = nest.facts(loop);
      shot.loop_words = "loop depth " + std::to_string(facts.depth) + " header " +
                        address_text(facts.header_ea) + traits_note(facts);
    }
  }
  // draw_loop_only is called only for a graph over the limit. When it succeeds, control goes on to
  // the last branch and the reduced graph is drawn.
  if (shot.blocks.empty()) {
    shot.graph_note = "the function has no flow chart";
  } else if (shot.blocks.size() > MAX_GRAPH_BLOCKS && !draw_loop_only(nest, shot)) {
    shot.graph_note = "the graph of " + std::to_string(shot.blocks.size()) +
                      " blocks is not drawn, nor a loop around the cursor";
  } else {
    // Must come before dot_of, which reads the loops from the shot.
    add_loops(nest, shot);
    std::string error;
    // snapshots_.size() is the index this shot gets once it is pushed, the same i that write hands
    // to write_listing_table, so the graph has to be made before the push.
    shot.svg = layout_svg(dot_of(shot, shot.items, snapshots_.size()), error);
    if (shot.svg.empty()) {
      shot.graph_note = error;
      // Keeps the first failure only; each section still shows its own error in graph_note.
      if (layout_error_.empty())
        layout_error_ = error;
    }
  }
  snapshots_.push_back(std::move(shot));
}

// Prints the whole page even when a layout failed, so a false result can still leave a complete
// page with a note in place of a graph.
bool HtmlReport::write(std::ostream &out, std::string &error) const {
  out << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
         "<meta charset=\"utf-8\"/>\n<title>"
      << escape_html(title_) << "</title>\n<style>" << page_style << "</style>\n</head>\n<body>\n";
  out << "<h1>" << escape_html(title_) << "</h1>\n";
  // The outline and edge colours come from named constants, so a change to one of them reaches
  // this legend too.
  out << "<p class=\"legend\"><span style=\"background:" << css_color(0xC0FFFF)
      << "\">painted</span> items and blocks in the colour the database holds; "
         "<span style=\"border:2px solid "
      << css_color(CURSOR_OUTLINE)
      << "\">outlined</span>: the cursor's line and block; a grey frame holds each loop, "
         "inside the frame of the loop around it; <b>bold</b> box: a loop's header. Edges: "
         "<span class=\"edge\" style=\"border-bottom:2px dashed "
      << BACK_EDGE_COLOR
      << "\">dashed blue</span> a back edge (to an entry of a loop from inside it), "
         "<span class=\"edge\" style=\"border-bottom:3px solid "
      << ENTRY_EDGE_COLOR
      << "\">bold green</span> an entry edge (into a loop from outside it), "
         "<span class=\"edge\" style=\"border-bottom:1px solid "
      << EXIT_EDGE_COLOR << "\">orange, open arrow</span> an exit edge (out of a loop).</p>\n";
  // Made from all the snapshots before the first section is printed, so it covers later sections
  // as well.
  const Anchors anchors(snapshots_);
  for (size_t i = 0; i < snapshots_.size(); ++i) {
    const Snapshot &shot = snapshots_[i];
    // The ids count from 1, so the first snapshot is cursor-1 and its graph graph-1. The zoom
    // links below rely on the same numbering.
    out << "<section class=\"cursor\" id=\"cursor-" << i + 1 << "\" data-cursor=\""
        << address_text(shot.cursor) << "\">\n<h2>cursor " << address_text(shot.cursor);
    if (!shot.function.empty()) {
      // Room for "+0x", eight digits and the final null, 12 characters in all. A cursor at
      // 0x40101c in a function from 0x401000 gives "+0x1c"; one at the start gives nothing.
      char offset[16] = "";
      if (shot.cursor != shot.function_start)
        std::snprintf(offset, sizeof offset, "+0x%x", shot.cursor - shot.function_start);
      out << " in " << escape_html(shot.function) << offset;
    } else {
      out << " in no function";
    }
    out << ", " << shot.painted << (shot.painted == 1 ? " item" : " items") << " painted</h2>\n";
    if (!shot.loop_words.empty())
      out << "<p class=\"loop-words\">" << escape_html(shot.loop_words) << "</p>\n";
    // The graph comes first so that a narrow window shows it above the listing.
    // It fits the width its pane gets; "enlarge" shows it alone at its own
    // size over the page (the pane as the link's target: no script needed).
    out << "<div class=\"panes\">\n<div class=\"graph\" id=\"graph-" << i + 1 << "\">\n";
    if (!shot.svg.empty())
      out << "<p class=\"zoom\"><a class=\"enlarge\" href=\"#graph-" << i + 1
          << "\">enlarge the graph</a><a class=\"shrink\" href=\"#cursor-" << i + 1
          << "\">back to the listing</a></p>\n";
    if (!shot.graph_note.empty())
      out << "<p class=\"note\">" << escape_html(shot.graph_note) << "</p>\n";
    // Goes out unescaped because it is markup, already cut by layout_svg to start at its svg tag.
    if (!shot.svg.empty())
      out << shot.svg << "\n";
    out << "</div>\n<div class=\"listing-pane\">\n";
    write_listing_table(out, db_, anchors, i, shot);
    out << "</div>\n</div>\n</section>\n";
  }
  out << "</body>\n</html>\n";
  // A layout error is reported ahead of a stream error when both happened.
  if (!layout_error_.empty()) {
    error = layout_error_;
    return false;
  }
  // One test at the end is enough: a stream that has failed stays failed and ignores later output.
  if (!out) {
    error = "the page could not be written";
    return false;
  }
  return true;
}

}  // namespace sim::view
