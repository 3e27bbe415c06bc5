// One self-contained page for a run: for each cursor, the listing of the
// cursor's function with items in the colours the database holds, and the
// function's flow graph laid out by Graphviz, with the painted blocks filled,
// the cursor's block outlined, each loop of the loop-nesting forest a cluster
// inside the cluster of the loop around it, loop headers in bold, and the
// loops' back edges, entry edges and exit edges each in a style of their own.
// A function too big to draw whole shows the loop around the cursor, with the
// blocks that enter and leave it; one too big to list (MAX_PAGE_ITEMS) only
// says so. Names in instructions and blocks'
// successors link to their rows where the page lists them.
// No script, no external file, no external font.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "database.hpp"
#include "image_listing.hpp"
#include "operations.hpp"

namespace sim::view {

// The most items of one function that a page lists: past it, the cursor's
// section says to use the viewer or show --json instead.
constexpr size_t MAX_PAGE_ITEMS = 20000;

class HtmlReport {
 public:
  // db must outlive the report; without a decoder items show only their class.
  // With instructions (which must outlive it too), the page says what the
  // loop around each cursor does. Data rows read pointers of pointer_size bytes.
  HtmlReport(Database &db, Decoder decoder, std::string title,
             const analysis::InstructionFacts *instructions = nullptr, unsigned pointer_size = 4);

  // Records what the view shows with the cursor at ea. Call it after the
  // module has heard event 37 for that cursor: it reads the colours now.
  void add_cursor(ea_t cursor);

  // Writes the page; false with one line in error when Graphviz failed or
  // out did.
  bool write(std::ostream &out, std::string &error) const;

  struct Item {
    Row row;
    bgcolor_t color = DEFAULT_COLOR;
  };
  // What an edge is to the loops of the forest: a back edge of some loop
  // (to one of its entries from inside it), else an entry edge of some loop
  // (from outside it to one of its entries), else an exit of some loop.
  enum class EdgeKind : char { plain, back, entry, exit };
  struct Block {
    ea_t start = 0;
    ea_t end = 0;
    std::vector<int> successors;
    std::vector<EdgeKind> kinds;      // one per successor, when the graph is drawn
    bgcolor_t color = DEFAULT_COLOR;  // its first item's
    bool header = false;              // of some loop
    // In the graph: all blocks when the function's graph is drawn whole;
    // else those of the loop around the cursor, and as `outside` the blocks
    // that enter or leave it.
    enum class Drawn : char { no, yes, outside } drawn = Drawn::yes;
  };
  // A loop of the forest, numbered as there.
  struct Loop {
    int parent = -1;
    int depth = 1;
    ea_t header = 0;
    bool reducible = true;
    std::vector<int> own_blocks;  // those in no loop inside it
  };
  struct Snapshot {
    ea_t cursor = NO_ADDRESS;
    std::string function;  // empty outside every function
    ea_t function_start = 0;
    std::vector<Item> items;
    std::vector<Block> blocks;
    int cursor_block = -1;
    std::vector<Loop> loops;  // when the graph is drawn
    // Trailing the listing's items, by address: the header, entries and exits
    // of the loops around the cursor (LoopNest::notes_around).
    std::map<ea_t, std::string> notes;
    // What the innermost loop around the cursor does (traits_note), or empty.
    std::string loop_words;
    size_t painted = 0;      // items with a colour, in the whole database
    std::string svg;         // the graph, or empty
    std::string graph_note;  // why there is no graph
  };
  const std::vector<Snapshot> &snapshots() const { return snapshots_; }

 private:
  Database &db_;
  Listing listing_;
  std::string title_;
  const analysis::InstructionFacts *instructions_;
  std::vector<Snapshot> snapshots_;
  std::string layout_error_;
};


}  // namespace sim::view
