// The full-screen listing: the user scrolls the image with the module loaded,
// and sees the colours that the module sets in the database as the host would
// show them.
#pragma once

#include "operations.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"
#include "image_listing.hpp"

namespace sim::view {

// An instruction that refers to an address: "call", "jump" or "read".
struct Reference {
  ea_t from = 0;
  std::string kind;
};

struct ViewOptions {
  std::string module_path;
  // Decodes the instructions of the listing; without it items show only their
  // class and size (synthetic databases).
  Decoder decoder;
  // The size of a pointer in the image's data rows: 4, or 8 for a 64-bit image.
  unsigned pointer_size = 4;
  // Where the cursor starts; the first item when it is not a listed address.
  ea_t start = NO_ADDRESS;
  // A sentence about the start (it is in no function) that the status line
  // shows until the first key; empty: none.
  std::string start_note;
  // Names the tool in messages: "vantro-sim: ./m.so: no such file".
  std::string program = "vantro-sim";
  // A place as the user types it at `g` (and the name a call names) to an
  // address; nothing with a one-line reason. Null: `g` takes none.
  std::function<std::optional<ea_t>(const std::string &, std::string &error)> resolve;
  // The instructions that refer to an address, for `x`; null: none known.
  std::function<std::vector<Reference>(ea_t)> references;
  // True once the references (`references`, and the decoder's Decoded::xrefs)
  // are complete. Until then the decoder may leave Decoded::xrefs empty, the
  // status line says "cross references…", `x` waits for them, and when they
  // are complete the listing is made again with them. Null: complete from
  // the start.
  std::function<bool()> references_ready;
  // Where the start of the function at an address was learnt ("symbol",
  // "call", ...), for `f`'s list; null: not shown.
  std::function<const char *(ea_t)> function_source;
  // What the loops' instructions do, for the status line's words on the loop
  // around the cursor (its trip count, exits and tags); null: none.
  const analysis::InstructionFacts *instructions = nullptr;
};

class Terminal;

// The terminal that view draws on, opened by draw_first_screen before the
// image's functions are found so that the first screen shows while they are
// (run_view goes on with it). Never opened when standard input or output is
// no terminal, or the terminal is unknown; closed when destroyed.
class ViewTerminal {
 public:
  ViewTerminal();
  ~ViewTerminal();
  ViewTerminal(const ViewTerminal &) = delete;
  ViewTerminal &operator=(const ViewTerminal &) = delete;

  bool open() const;
  Terminal &terminal() { return *terminal_; }

  // Opens the terminal and draws db's listing at options.start with `status`
  // on the status line, no module loaded and nothing painted; db need not
  // outlive the call.
  void draw_first_screen(Database &db, const ViewOptions &options, const std::string &status);

 private:
  std::unique_ptr<Terminal> terminal_;
};

// Loads the module, calls its init, shows the listing on the terminal until
// the user quits, then calls term, unloads and writes the heap report to err.
// Every cursor move raises event 37 (the first placement also event 14, as
// does a resize); `r` calls the run entry and shows the messages it made. The
// status line names the innermost loop around the cursor; `h` goes to its
// header, `e` to the next instruction that leaves it. Enter follows a branch
// or call, Escape or Backspace goes back, `/` searches (n, N again), `l` and
// `L` list loops, `f` functions, `x` references, `?` every key; a click
// moves the cursor and the wheel scrolls.
//
// Answers the exit code: 0, or 1 after one line on err when the terminal, the
// module or its init fails, or the module leaves blocks on the host heap or
// stays mapped. db gets its own kernel for the session. The listing is drawn
// on `opened` when it is open, else on a terminal opened here.
int run_view(Database &db, const ViewOptions &options, std::ostream &out, std::ostream &err,
             ViewTerminal *opened = nullptr);

}  // namespace sim::view
