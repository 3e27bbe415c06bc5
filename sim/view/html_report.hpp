// One self-contained page for a run: for each cursor, the listing of the
// cursor's function with items in the colours the database holds, and the
// function's flow graph laid out by Graphviz, with the painted blocks filled,
// the cursor's block outlined and the edges that close a cycle dashed. No
// script, no external file, no external font.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "database.hpp"
#include "image_listing.hpp"

namespace sim::view {

class HtmlReport {
 public:
  // db must outlive the report; without a decoder items show only their class.
  HtmlReport(Database &db, Decoder decoder, std::string title);

  // Records what the view shows with the cursor at ea. Call it after the
  // module has heard event 37 for that cursor: it reads the colours now.
  void add_cursor(ea_t cursor);

  // Writes the page; false with one line in error when Graphviz failed.
  bool write(std::ostream &out, std::string &error) const;
  // The same into a file; error names the file when it cannot be written.
  bool write_file(const std::string &path, std::string &error) const;

  struct Item {
    Row row;
    bgcolor_t color = DEFAULT_COLOR;
  };
  struct Block {
    ea_t start = 0;
    ea_t end = 0;
    std::vector<int> successors;
    bgcolor_t color = DEFAULT_COLOR;  // its first item's
  };
  struct Snapshot {
    ea_t cursor = NO_ADDRESS;
    std::string function;  // empty outside every function
    ea_t function_start = 0;
    std::vector<Item> items;
    std::vector<Block> blocks;
    int cursor_block = -1;
    size_t painted = 0;      // items with a colour, in the whole database
    std::string svg;         // the graph, or empty
    std::string graph_note;  // why there is no graph
  };
  const std::vector<Snapshot> &snapshots() const { return snapshots_; }

 private:
  Database &db_;
  Listing listing_;
  std::string title_;
  std::vector<Snapshot> snapshots_;
  std::string layout_error_;
};

// Edges that close a cycle: (from, to) pairs where `to` is on the path of a
// depth-first search from block 0 (then from each block not yet reached, in
// order) when the edge is followed. Successors outside the blocks are skipped.
std::vector<std::pair<int, int>> back_edges(const std::vector<std::vector<int>> &successors);

// The graph as SVG by Graphviz's dot (a child process), without the XML
// prologue and comments; empty with error set on failure.
std::string layout_svg(const std::string &dot_source, std::string &error);

}  // namespace sim::view
