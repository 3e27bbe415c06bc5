// The flow graph of one cursor's section of the page: which blocks it draws,
// what each edge is to the loops, and its Graphviz source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "html_report.hpp"
#include "loop_nest.hpp"

namespace sim::view {

// Larger charts make pages that no one reads and layouts that take minutes.
constexpr size_t MAX_GRAPH_BLOCKS = 400;

// Edge, outline and cluster colours of the graph, which the page's legend
// shows too.
constexpr bgcolor_t CURSOR_OUTLINE = 0x0000c0;  // dark red
constexpr const char *BACK_EDGE_COLOR = "#1f4fbf";   // blue
constexpr const char *ENTRY_EDGE_COLOR = "#1a7f1a";  // green
constexpr const char *EXIT_EDGE_COLOR = "#c05800";   // orange

// The forest's loops as clusters, headers and edge kinds of the graph: fills
// shot.loops, each block's header flag and its kinds (one per successor).
void add_loops(const LoopNest &nest, HtmlReport::Snapshot &shot);

// For a graph too big to draw: marks the blocks of the outermost loop around
// the cursor's block to be drawn, with the blocks outside it that enter it or
// that it leaves to, and says so in shot.graph_note; false when the cursor is
// in no loop or that loop is too big as well.
bool draw_loop_only(const LoopNest &nest, HtmlReport::Snapshot &shot);

// The dot source of shot's drawn blocks, labelled with their first items;
// a block links to its row of `section` when items list it.
std::string dot_of(const HtmlReport::Snapshot &shot, const std::vector<HtmlReport::Item> &items,
                   size_t section);

}  // namespace sim::view
