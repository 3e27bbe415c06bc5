#include "html_report.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "graphviz.hpp"
#include "loop_nest.hpp"
#include "palette.hpp"
#include "utf8_text.hpp"

namespace sim::view {

namespace {

// Larger charts make pages that no one reads and layouts that take minutes.
constexpr size_t max_graph_blocks = 400;

bool is_head(flags_t flags, void * /*ud*/) {
  return (flags & MS_CLASS) == FF_CODE || (flags & MS_CLASS) == FF_DATA;
}

// Whether fn holds at most MAX_PAGE_ITEMS heads; counted no further.
bool fits_a_page(const Database &db, const Function &fn) {
  size_t heads = is_head(db.flags(fn.start), nullptr) ? 1 : 0;
  for (ea_t ea = fn.start; heads <= MAX_PAGE_ITEMS; ++heads) {
    ea = db.next_that(ea, fn.end, is_head, nullptr);
    if (ea == NO_ADDRESS)
      return true;
  }
  return false;
}
// Instructions shown inside one block of the graph.
constexpr size_t max_block_lines = 10;
constexpr bgcolor_t cursor_outline = 0x0000c0;  // dark red

std::string escape_html(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : valid_utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters are not allowed in XML: a stray byte in a name.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          out += '?';
        else
          out += c;
    }
  }
  return out;
}

std::string escape_dot(const std::string &text) {
  std::string out;
  // dot copies label bytes into the SVG, which lands inside the page.
  for (char c : valid_utf8(text)) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (static_cast<unsigned char>(c) < 0x20)
      c = '?';
    out += c;
  }
  return out;
}

// An item row's first ROW_BYTES, or a `more` row's bytes.
std::string bytes_text(const Database &db, const Row &row) {
  std::string text;
  const uint32_t shown = std::min(row.kind == RowKind::item ? listed_bytes(row) : row.size, ROW_BYTES);
  for (uint32_t i = 0; i < shown; ++i) {
    char part[4];
    std::snprintf(part, sizeof part, i ? " %02x" : "%02x", db.byte(row.ea + i).value_or(0));
    text += part;
  }
  return text;
}

// Edge and cluster colours of the graph and the legend.
constexpr const char *back_color = "#1f4fbf";   // blue
constexpr const char *entry_color = "#1a7f1a";  // green
constexpr const char *exit_color = "#c05800";   // orange
constexpr const char *cluster_color = "#8c8c8c";

// A row's id on the page: "s2-0040116e" for section 2 (from 1).
std::string row_id(size_t section, ea_t ea) {
  return "s" + std::to_string(section + 1) + "-" + address_text(ea);
}

// A block's label as its label row says it: the function's name for its
// start, loc_XXXXXXXX for the others.
std::string block_name(const HtmlReport::Snapshot &shot, size_t b) {
  const ea_t start = shot.blocks[b].start;
  return start == shot.function_start ? shot.function : block_label(start);
}

// A block's node by its label, quoted: the label is the node's title, so
// the tooltip over a block and over an edge names blocks as the listing does.
// Two blocks of one start (a chart may hold them) get their numbers too.
std::string node_name(const HtmlReport::Snapshot &shot, size_t b) {
  std::string name = block_name(shot, b);
  if ((b > 0 && shot.blocks[b - 1].start == shot.blocks[b].start) ||
      (b + 1 < shot.blocks.size() && shot.blocks[b + 1].start == shot.blocks[b].start))
    name += " #" + std::to_string(b);
  return "\"" + escape_dot(name) + "\"";
}

void write_clusters(const HtmlReport::Snapshot &shot, std::ostream &dot) {
  std::vector<std::vector<int>> children(shot.loops.size());
  std::vector<int> roots;
  for (size_t l = 0; l < shot.loops.size(); ++l)
    (shot.loops[l].parent < 0 ? roots : children[static_cast<size_t>(shot.loops[l].parent)])
        .push_back(static_cast<int>(l));
  // An explicit stack: ~L closes loop L's cluster after its children.
  // A loop outside the drawn part has no block in the graph, nor its inner loops.
  roots.erase(std::remove_if(roots.begin(), roots.end(),
                             [&](int l) {
                               const ea_t header = shot.loops[static_cast<size_t>(l)].header;
                               for (const HtmlReport::Block &block : shot.blocks)
                                 if (block.start == header)
                                   return block.drawn != HtmlReport::Block::Drawn::yes;
                               return true;
                             }),
              roots.end());
  std::vector<int> todo(roots.rbegin(), roots.rend());
  while (!todo.empty()) {
    const int l = todo.back();
    todo.pop_back();
    if (l < 0) {
      dot << "  }\n";
      continue;
    }
    const HtmlReport::Loop &loop = shot.loops[static_cast<size_t>(l)];
    dot << "  subgraph cluster_loop" << l << " {\n    label=\"depth " << loop.depth << ", header "
        << address_text(loop.header) << (loop.reducible ? "" : ", irreducible")
        << "\"; labeljust=l; fontsize=8; style=rounded; color=\"" << cluster_color << "\";\n   ";
    for (int b : loop.own_blocks)
      dot << " " << node_name(shot, static_cast<size_t>(b)) << ";";
    dot << "\n";
    todo.push_back(~l);
    for (auto c = children[static_cast<size_t>(l)].rbegin();
         c != children[static_cast<size_t>(l)].rend(); ++c)
      todo.push_back(*c);
  }
}

std::string dot_of(const HtmlReport::Snapshot &shot, const std::vector<HtmlReport::Item> &items,
                   size_t section) {
  std::set<ea_t> listed;  // the starts that have a row to link to
  for (const HtmlReport::Item &item : items)
    if (item.row.kind == RowKind::item)
      listed.insert(item.row.ea);
  std::ostringstream dot;
  dot << "digraph flow {\n"
         "  graph [fontname=\"monospace\", bgcolor=\"white\", nodesep=0.25, ranksep=0.35];\n"
         "  node [shape=box, style=filled, fillcolor=\"#ffffff\", fontname=\"monospace\", "
         "fontsize=9];\n"
         "  edge [fontname=\"monospace\", fontsize=8, arrowsize=0.7];\n";
  using Drawn = HtmlReport::Block::Drawn;
  for (size_t b = 0; b < shot.blocks.size(); ++b) {
    const HtmlReport::Block &block = shot.blocks[b];
    if (block.drawn == Drawn::no)
      continue;
    if (block.drawn == Drawn::outside) {
      dot << "  " << node_name(shot, b) << " [id=\"block_" << address_text(block.start) << "\", label=\""
          << address_text(block.start)
          << "\\l  (outside the loop)\\l\", style=\"filled,dashed\"];\n";
      continue;
    }
    std::string label = address_text(block.start) + "\\l";
    size_t shown = 0, hidden = 0;
    for (const HtmlReport::Item &item : items) {
      if (item.row.kind != RowKind::item || item.row.ea < block.start || item.row.ea >= block.end)
        continue;
      if (shown++ < max_block_lines)
        label += "  " + escape_dot(item.row.text) + "\\l";
      else
        ++hidden;
    }
    if (hidden)
      label += "  ... " + std::to_string(hidden) + " more\\l";
    dot << "  " << node_name(shot, b) << " [id=\"block_" << address_text(block.start)
        << "\", label=\"" << label << "\", tooltip=\"" << escape_dot(block_name(shot, b)) << "\"";
    // A click on a block goes to its first row.
    if (listed.count(block.start))
      dot << ", URL=\"#" << row_id(section, block.start) << "\", target=\"_self\"";
    if (block.color != DEFAULT_COLOR)
      dot << ", fillcolor=\"" << css_color(block.color) << "\"";
    if (block.header)
      dot << ", style=\"filled,bold\", fontname=\"monospace bold\"";
    if (static_cast<int>(b) == shot.cursor_block)
      dot << ", color=\"" << css_color(cursor_outline) << "\", penwidth=3";
    dot << "];\n";
  }
  write_clusters(shot, dot);
  for (size_t b = 0; b < shot.blocks.size(); ++b) {
    const HtmlReport::Block &block = shot.blocks[b];
    for (size_t k = 0; k < block.successors.size(); ++k) {
      const int to = block.successors[k];
      if (to < 0 || static_cast<size_t>(to) >= shot.blocks.size())
        continue;
      // Only edges that touch the drawn loop: between two outside blocks
      // an edge says nothing about it.
      const Drawn there = shot.blocks[static_cast<size_t>(to)].drawn;
      if (block.drawn == Drawn::no || there == Drawn::no ||
          (block.drawn == Drawn::outside && there == Drawn::outside))
        continue;
      dot << "  " << node_name(shot, b) << " -> " << node_name(shot, static_cast<size_t>(to));
      switch (k < block.kinds.size() ? block.kinds[k] : HtmlReport::EdgeKind::plain) {
        case HtmlReport::EdgeKind::back:
          dot << " [style=dashed, color=\"" << back_color << "\", class=\"back\"]";
          break;
        case HtmlReport::EdgeKind::entry:
          dot << " [style=bold, color=\"" << entry_color << "\", class=\"entry\"]";
          break;
        case HtmlReport::EdgeKind::exit:
          dot << " [color=\"" << exit_color << "\", arrowhead=empty, class=\"exit\"]";
          break;
        case HtmlReport::EdgeKind::plain:
          break;
      }
      dot << ";\n";
    }
  }
  dot << "}\n";
  return dot.str();
}

// The forest's loops as clusters, headers and edge kinds of the graph.
void add_loops(const LoopNest &nest, HtmlReport::Snapshot &shot) {
  using Kind = HtmlReport::EdgeKind;
  const analysis::LoopForest &forest = nest.forest();
  std::map<std::pair<int, int>, Kind> kinds;
  // Back over entry over exit: an edge to an outer loop's header from an inner
  // loop is that loop's back edge before it is the inner one's exit.
  const auto mark = [&kinds](int from, int to, Kind kind) {
    Kind &k = kinds[{from, to}];
    if (k == Kind::plain || static_cast<char>(kind) < static_cast<char>(k))
      k = kind;
  };
  for (int l = 0; l < forest.loop_count(); ++l) {
    HtmlReport::Loop loop;
    loop.parent = forest.parent(l);
    loop.depth = forest.depth(l);
    loop.header = nest.block_start(forest.header(l));
    loop.reducible = forest.is_reducible(l);
    size_t inner = 0;
    for (int child : forest.children(l))
      inner += forest.blocks(child).size();
    const analysis::IntRange blocks = forest.blocks(l);
    loop.own_blocks.assign(blocks.begin(), blocks.begin() + (blocks.size() - inner));
    shot.loops.push_back(std::move(loop));
    shot.blocks[static_cast<size_t>(forest.header(l))].header = true;
    for (const analysis::Edge &e : forest.back_edges(l))
      mark(e.from, e.to, Kind::back);
    for (int entry : forest.entries(l))
      for (int from : forest.edges().predecessors(entry))
        if (!forest.contains(l, from))
          mark(from, entry, Kind::entry);
    for (const analysis::Edge &e : forest.exit_edges(l))
      mark(e.from, e.to, Kind::exit);
  }
  for (size_t b = 0; b < shot.blocks.size(); ++b) {
    HtmlReport::Block &block = shot.blocks[b];
    for (int to : block.successors) {
      const auto kind = kinds.find({static_cast<int>(b), to});
      block.kinds.push_back(kind == kinds.end() ? Kind::plain : kind->second);
    }
  }
}

// For a graph too big to draw: marks the blocks of the outermost loop around
// the cursor's block to be drawn, with the blocks outside it that enter it or
// that it leaves to; false when the cursor is in no loop or that loop is too
// big as well.
bool draw_loop_only(const LoopNest &nest, HtmlReport::Snapshot &shot) {
  using Drawn = HtmlReport::Block::Drawn;
  const analysis::LoopForest &forest = nest.forest();
  if (shot.cursor_block < 0 || forest.loop_of(shot.cursor_block) < 0)
    return false;
  const int loop = nest.outermost(forest.loop_of(shot.cursor_block));
  const analysis::IntRange inside = forest.blocks(loop);
  if (inside.size() > max_graph_blocks)
    return false;
  for (HtmlReport::Block &block : shot.blocks)
    block.drawn = Drawn::no;
  for (int b : inside)
    shot.blocks[static_cast<size_t>(b)].drawn = Drawn::yes;
  size_t outside = 0;
  const auto mark_outside = [&](int b) {
    Drawn &drawn = shot.blocks[static_cast<size_t>(b)].drawn;
    if (drawn == Drawn::no && outside < max_graph_blocks) {
      drawn = Drawn::outside;
      ++outside;
    }
  };
  for (int entry : forest.entries(loop))
    for (int from : forest.edges().predecessors(entry))
      if (!forest.contains(loop, from))
        mark_outside(from);
  for (const analysis::Edge &e : forest.exit_edges(loop))
    mark_outside(e.to);
  shot.graph_note = "the graph of " + std::to_string(shot.blocks.size()) +
                    " blocks is too big to draw: shown is the loop around the cursor (" +
                    std::to_string(inside.size()) + " blocks) with the " + std::to_string(outside) +
                    " blocks that enter it or that it leaves to";
  return true;
}

// Where each listed address is on the page: the row of that item in the
// section being written, else in the first section that lists it.
class Anchors {
 public:
  explicit Anchors(const std::vector<HtmlReport::Snapshot> &shots) : listed_(shots.size()) {
    for (size_t i = 0; i < shots.size(); ++i)
      for (const HtmlReport::Item &item : shots[i].items)
        if (item.row.kind == RowKind::item) {
          listed_[i].insert(item.row.ea);
          first_.emplace(item.row.ea, i);
        }
  }

  static std::string id(size_t section, ea_t ea) { return row_id(section, ea); }
  // "#s2-0040116e", or empty when the page lists no item at ea.
  std::string link(size_t section, ea_t ea) const {
    if (listed_[section].count(ea))
      return "#" + id(section, ea);
    const auto first = first_.find(ea);
    return first == first_.end() ? "" : "#" + id(first->second, ea);
  }

 private:
  std::vector<std::set<ea_t>> listed_;
  std::map<ea_t, size_t> first_;
};

// text, escaped, with each name that it prints a link where the page lists
// the named address.
std::string linked_text(const Anchors &anchors, size_t section, const std::string &text,
                        const std::vector<std::pair<ea_t, std::string>> &names) {
  std::string out;
  size_t at = 0;
  for (const auto &[ea, name] : names) {
    const size_t found = name.empty() ? std::string::npos : text.find(name, at);
    if (found == std::string::npos)
      continue;
    const std::string target = anchors.link(section, ea);
    if (target.empty())
      continue;
    out += escape_html(text.substr(at, found - at)) + "<a href=\"" + target + "\">" +
           escape_html(name) + "</a>";
    at = found + name.size();
  }
  return out + escape_html(text.substr(at));
}

// What trails a block's label, its successors linked.
std::string label_comment_html(const Anchors &anchors, size_t section, const Row &row) {
  std::vector<std::pair<ea_t, std::string>> names;
  for (size_t k = 0; k < row.successors.size() && k < row.successor_labels.size(); ++k)
    names.emplace_back(row.successors[k], row.successor_labels[k]);
  return linked_text(anchors, section, label_comment(row), names);
}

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

void HtmlReport::add_cursor(ea_t cursor) {
  Snapshot shot;
  shot.cursor = cursor;
  shot.painted = db_.colored_count();
  if (const Function *fn = db_.function_at(cursor); fn && !fits_a_page(db_, *fn)) {
    shot.function = fn->name;
    shot.function_start = fn->start;
    shot.graph_note = "the function has more than " + std::to_string(MAX_PAGE_ITEMS) +
                      " items, more than a page lists: see it with vantro-sim view, or "
                      "vantro-sim show --json";
    snapshots_.push_back(std::move(shot));
    return;
  }
  const std::optional<Position> at = listing_.locate(cursor);
  if (at) {
    // A long function is listed in pieces: the page shows them all.
    const auto [first, end] = listing_.function_chunks(at->chunk);
    for (size_t chunk = first; chunk < end; ++chunk)
      for (const Row &row : listing_.rows(chunk))
        shot.items.push_back(
            Item{row, row.kind == RowKind::item ? db_.color(row.ea) : DEFAULT_COLOR});
  }
  const Function *fn = db_.function_at(cursor);
  if (fn == nullptr) {
    shot.graph_note = "the cursor is in no function";
    snapshots_.push_back(std::move(shot));
    return;
  }
  shot.function = fn->name;
  shot.function_start = fn->start;
  const std::vector<BlockSpec> chart = db_.chart_of(*fn, FC_NOEXT);
  for (const BlockSpec &chart_block : chart) {
    Block block{chart_block.start, chart_block.end, chart_block.successors, {}, DEFAULT_COLOR, false};
    // A block shows the colour of its first coloured item: the painter colours
    // heads, and a block may begin on a byte that is not one.
    for (ea_t ea = chart_block.start; ea < chart_block.end && ea >= chart_block.start; ++ea)
      if (db_.color(ea) != DEFAULT_COLOR) {
        block.color = db_.color(ea);
        break;
      }
    if (shot.cursor_block < 0 && cursor >= chart_block.start && cursor < chart_block.end)
      shot.cursor_block = static_cast<int>(shot.blocks.size());
    shot.blocks.push_back(std::move(block));
  }
  const LoopNest nest(db_, chart, instructions_);
  shot.notes = listing_notes(db_, *fn, nest, shot.cursor_block);
  if (shot.cursor_block >= 0) {
    const int loop = nest.forest().loop_of(shot.cursor_block);
    if (loop >= 0) {
      const LoopFacts facts = nest.facts(loop);
      shot.loop_words = "loop depth " + std::to_string(facts.depth) + " header " +
                        address_text(facts.header_ea) + traits_note(facts);
    }
  }
  if (shot.blocks.empty()) {
    shot.graph_note = "the function has no flow chart";
  } else if (shot.blocks.size() > max_graph_blocks && !draw_loop_only(nest, shot)) {
    shot.graph_note = "the graph of " + std::to_string(shot.blocks.size()) +
                      " blocks is not drawn, nor a loop around the cursor";
  } else {
    add_loops(nest, shot);
    std::string error;
    shot.svg = layout_svg(dot_of(shot, shot.items, snapshots_.size()), error);
    if (shot.svg.empty()) {
      shot.graph_note = error;
      if (layout_error_.empty())
        layout_error_ = error;
    }
  }
  snapshots_.push_back(std::move(shot));
}

bool HtmlReport::write(std::ostream &out, std::string &error) const {
  out << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
         "<meta charset=\"utf-8\"/>\n<title>"
      << escape_html(title_) << "</title>\n<style>" << page_style << "</style>\n</head>\n<body>\n";
  out << "<h1>" << escape_html(title_) << "</h1>\n";
  out << "<p class=\"legend\"><span style=\"background:" << css_color(0xC0FFFF)
      << "\">painted</span> items and blocks in the colour the database holds; "
         "<span style=\"border:2px solid "
      << css_color(cursor_outline)
      << "\">outlined</span>: the cursor's line and block; a grey frame holds each loop, "
         "inside the frame of the loop around it; <b>bold</b> box: a loop's header. Edges: "
         "<span class=\"edge\" style=\"border-bottom:2px dashed "
      << back_color
      << "\">dashed blue</span> a back edge (to an entry of a loop from inside it), "
         "<span class=\"edge\" style=\"border-bottom:3px solid "
      << entry_color
      << "\">bold green</span> an entry edge (into a loop from outside it), "
         "<span class=\"edge\" style=\"border-bottom:1px solid "
      << exit_color << "\">orange, open arrow</span> an exit edge (out of a loop).</p>\n";
  const Anchors anchors(snapshots_);
  for (size_t i = 0; i < snapshots_.size(); ++i) {
    const Snapshot &shot = snapshots_[i];
    out << "<section class=\"cursor\" id=\"cursor-" << i + 1 << "\" data-cursor=\""
        << address_text(shot.cursor) << "\">\n<h2>cursor " << address_text(shot.cursor);
    if (!shot.function.empty()) {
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
    if (!shot.svg.empty())
      out << shot.svg << "\n";
    out << "</div>\n<div class=\"listing-pane\">\n<table class=\"listing\">\n";
    for (const Item &item : shot.items) {
      const Row &row = item.row;
      switch (row.kind) {
        case RowKind::segment:
          out << "<tr class=\"segment\"><td class=\"ea\">" << address_text(row.ea)
              << "</td><td colspan=\"2\">; " << escape_html(row.text) << "</td></tr>\n";
          break;
        case RowKind::label:
          out << "<tr class=\"label" << (row.block ? " block" : "") << "\"><td class=\"ea\">"
              << address_text(row.ea) << "</td><td colspan=\"2\">" << escape_html(row.text)
              << ":</td>";
          if (!label_comment(row).empty())
            out << "<td class=\"comment\">; " << label_comment_html(anchors, i, row) << "</td>";
          out << "</tr>\n";
          break;
        case RowKind::item: {
          const bool at_cursor = row.contains(shot.cursor);
          out << "<tr class=\"item" << (item.color != DEFAULT_COLOR ? " painted" : "")
              << (row.code && !row.reached ? " unreached" : "")
              << (at_cursor ? " cursor" : "") << "\" id=\"" << Anchors::id(i, row.ea)
              << "\" data-ea=\"" << address_text(row.ea) << "\"";
          if (item.color != DEFAULT_COLOR)
            out << " style=\"background:" << css_color(item.color) << "\"";
          out << "><td class=\"ea\">" << address_text(row.ea) << "</td><td class=\"bytes\">"
              << bytes_text(db_, row) << "</td><td class=\"text\">"
              << linked_text(anchors, i, row.text, row.names) << "</td>";
          const auto note = shot.notes.find(row.ea);
          const std::string comment = item_comment(
              row.code, row.reached, note == shot.notes.end() ? "" : note->second);
          if (!comment.empty())
            out << "<td class=\"note\">; " << escape_html(comment) << "</td>";
          out << "</tr>\n";
          break;
        }
        case RowKind::more:
          out << "<tr class=\"more\"><td class=\"ea\">" << address_text(row.ea)
              << "</td><td class=\"bytes\">" << bytes_text(db_, row) << "</td><td></td></tr>\n";
          break;
      }
    }
    out << "</table>\n</div>\n</div>\n</section>\n";
  }
  out << "</body>\n</html>\n";
  if (!layout_error_.empty()) {
    error = layout_error_;
    return false;
  }
  if (!out) {
    error = "the page could not be written";
    return false;
  }
  return true;
}

bool HtmlReport::write_file(const std::string &path, std::string &error) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    error = path + ": cannot be written";
    return false;
  }
  if (!write(file, error))
    return false;
  file.close();
  if (!file) {
    error = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace sim::view
