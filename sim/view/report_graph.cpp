#include "report_graph.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "page_text.hpp"
#include "palette.hpp"

namespace sim::view {

namespace {

// Instructions shown inside one block of the graph.
constexpr size_t max_block_lines = 10;
constexpr const char *cluster_color = "#8c8c8c";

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

// Each drawn loop as a cluster nested in the cluster of the loop around it,
// holding the blocks that no inner loop holds.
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

}  // namespace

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
      dot << ", color=\"" << css_color(CURSOR_OUTLINE) << "\", penwidth=3";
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
          dot << " [style=dashed, color=\"" << BACK_EDGE_COLOR << "\", class=\"back\"]";
          break;
        case HtmlReport::EdgeKind::entry:
          dot << " [style=bold, color=\"" << ENTRY_EDGE_COLOR << "\", class=\"entry\"]";
          break;
        case HtmlReport::EdgeKind::exit:
          dot << " [color=\"" << EXIT_EDGE_COLOR << "\", arrowhead=empty, class=\"exit\"]";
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

bool draw_loop_only(const LoopNest &nest, HtmlReport::Snapshot &shot) {
  using Drawn = HtmlReport::Block::Drawn;
  const analysis::LoopForest &forest = nest.forest();
  if (shot.cursor_block < 0 || forest.loop_of(shot.cursor_block) < 0)
    return false;
  const int loop = nest.outermost(forest.loop_of(shot.cursor_block));
  const analysis::IntRange inside = forest.blocks(loop);
  if (inside.size() > MAX_GRAPH_BLOCKS)
    return false;
  for (HtmlReport::Block &block : shot.blocks)
    block.drawn = Drawn::no;
  for (int b : inside)
    shot.blocks[static_cast<size_t>(b)].drawn = Drawn::yes;
  size_t outside = 0;
  const auto mark_outside = [&](int b) {
    Drawn &drawn = shot.blocks[static_cast<size_t>(b)].drawn;
    if (drawn == Drawn::no && outside < MAX_GRAPH_BLOCKS) {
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

}  // namespace sim::view
