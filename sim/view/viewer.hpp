// The terminal viewer's state and commands (terminal_view.hpp's run_view):
// terminal_view.cpp moves the cursor and draws, viewer_places.cpp takes the
// user to places (follow, back, search, the lists, the mouse).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "choice_list.hpp"
#include "database.hpp"
#include "image_listing.hpp"
#include "kernel.hpp"
#include "loop_nest.hpp"
#include "terminal_screen.hpp"
#include "terminal_view.hpp"

namespace sim::view {

class Viewer {
 public:
  Viewer(Database &db, Kernel &kernel, const plugin_t &module, const ViewOptions &options)
      : db_(db),
        kernel_(kernel),
        module_(module),
        options_(options),
        listing_(db, options.decoder, options.pointer_size) {}

  void run(ea_t start);

  // The screen at start with `status` on the status line, as run draws it
  // first but without a word to the module: the module is not loaded yet.
  void draw_first(ea_t start, const std::string &status);

 private:
  struct Line {
    Position at;
    Row row;
  };

  int list_lines() const { return std::max(1, height_ - 1); }

  void measure() { getmaxyx(stdscr, height_, width_); }

  // The position to put on the first line so that the labels and heading
  // directly above p are seen with it.
  Position above_labels(Position p);

  bool visible(Position p);

  // Scrolls as little as needed. A jump shows the function from its label
  // when the cursor is in its first half screen, else a little of what
  // precedes the cursor.
  void keep_visible(bool jumped);

  // The cursor moves (and the first line, when given): the module hears of
  // it, and the screen shows the lines that changed and those the module
  // asked to redraw, or all of them when it scrolled.
  void place(Position p, bool jumped, std::optional<Position> top = std::nullopt);

  void move_by(int dir);

  void page(int dir);

  void go_to();

  // A place as every command reads it (ViewOptions::resolve).
  std::optional<ea_t> resolve(const std::string &typed, std::string &error);

  // A jump the user can come back from.
  void jump(Position p);

  void go_back();

  // Enter: the target of the branch or call under the cursor.
  void follow();

  void search_prompt();

  void search_again(int dir);

  // A list to choose a place from; the listing is drawn again under it.
  void choose_place(const std::string &title, const std::vector<Choice> &choices, bool filter);

  void list_loops_here();

  void list_image_loops();

  void list_functions();

  void list_references();

  void mouse();

  // The wheel: the screen and the cursor move by lines together.
  void scroll_by(long lines);

  // The loops of the cursor's function, made when the cursor first enters it.
  const LoopNest *loops_here();

  // The innermost loop that holds the cursor's block, or -1.
  int loop_here();

  void go_to_item(ea_t ea);

  void to_header();

  // The next instruction after the cursor that leaves its loop, round to the first.
  void to_next_exit();

  void run_module();

  // Reads a line on the status line; nothing when the user presses Escape.
  std::optional<std::string> prompt(const std::string &question);

  void message_box(const std::vector<std::string> &messages);

  void show_note(std::string note);

  void draw_all();

  void redraw_position(Position p);

  void redraw_address(ea_t ea);

  // The loop notes of the loops around the cursor's block, as show prints
  // them; true when they changed since the last call.
  bool update_loop_notes();

  std::string bytes_column(const Row &row) const;

  void draw_line(int y);

  // "loop depth 2 header 00401170 irreducible", or "no loop".
  std::string loop_text();

  void draw_status();

  // True when the references became complete since the rows were made: the
  // listing forgot its rows, and the screen must be drawn again.
  bool references_arrived();
  bool references_complete() const {
    return !options_.references_ready || options_.references_ready();
  }

  Database &db_;
  Kernel &kernel_;
  const plugin_t &module_;
  const ViewOptions &options_;
  Listing listing_;
  Pairs pairs_;
  Position cursor_;
  Position top_;
  int height_ = 24;
  int width_ = 80;
  std::vector<Line> lines_;  // what each list line shows now
  std::string note_;         // an error or notice on the status line until the next key
  const Function *loops_function_ = nullptr;
  std::unique_ptr<LoopNest> loops_;                 // of loops_function_
  std::map<int, std::string> loop_words_;           // traits_note of loops_' loops, as asked
  std::map<ea_t, std::string> loop_notes_;          // LoopNest::notes_around the cursor's block
  std::pair<const Function *, int> notes_block_{nullptr, -1};  // the block loop_notes_ are of
  std::vector<Position> history_;                   // where jumps came from, the last one last
  std::string search_;                              // what n and N look for
  std::optional<std::vector<Choice>> image_loops_;  // made on the first L
  bool rows_have_references_ = false;               // the rows were made with them complete
};

}  // namespace sim::view
