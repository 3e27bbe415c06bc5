/*
 * Runs the interactive listing. run_view starts the module session, takes or opens a terminal,
 * lets Viewer::run handle keys until the user quits, then closes the terminal before it stops the
 * session and reports. Moves to an item go through place, which scrolls, tells the kernel the new
 * cursor, raises the event and repaints as little as it can. That saving rests on lines_, the rows
 * as draw_all last laid them out, so a change of top_ or of the rows needs draw_all. Loop data is
 * cached for the cursor's function and shared by the notes, the status line and the loop jumps.
 */
#include "terminal_view.hpp"

#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "branch_target.hpp"
#include "choice_list.hpp"
#include "host_session.hpp"
#include "image_listing.hpp"
#include "kernel.hpp"
#include "loop_nest.hpp"
#include "palette.hpp"
#include "terminal_screen.hpp"
#include "utf8_text.hpp"
#include "view_lists.hpp"
#include "viewer.hpp"

namespace sim::view {

namespace {

constexpr int key_escape = 27;

}  // namespace

// Draws once and returns: unlike run it reads no key and raises no event, so it works before a
// module is loaded.
void Viewer::draw_first(ea_t start, const std::string &status) {
  std::optional<Position> at = start == NO_ADDRESS ? std::nullopt : listing_.locate(start);
  cursor_ = at ? *at : listing_.nearest_item(listing_.first_row());
  measure();
  top_ = listing_.first_row();
  // top_ starts at the first row and moves only if the cursor would be off the screen, so a start
  // near the top keeps the listing's head in view.
  keep_visible(true);
  // A listing of one function has no segment to head: its label comes first.
  if (top_ == listing_.first_row() && listing_.row(top_).kind == RowKind::segment)
    top_ = listing_.step(top_, 1);
  rows_have_references_ = true;  // the status says what is missing
  note_ = status;
  draw_all();
}

// Sets the cursor and the top as draw_first does, then announces them to the module and handles
// keys until q.
void Viewer::run(ea_t start) {
  std::optional<Position> at = start == NO_ADDRESS ? std::nullopt : listing_.locate(start);
  cursor_ = at ? *at : listing_.nearest_item(listing_.first_row());
  note_ = options_.start_note;
  measure();
  top_ = listing_.first_row();
  keep_visible(true);
  // The kernel must hold the new cursor before the events go out, since a handler may read it.
  kernel_.cursor = listing_.row(cursor_).ea;
  kernel_.raise(HT_VIEW, EV_VIEW_ACTIVATED);
  kernel_.raise(HT_VIEW, EV_CURSOR_MOVED);
  // The draw_all below paints every line, so the redraws that the handlers asked for are already
  // covered.
  kernel_.redraws.clear();
  update_loop_notes();
  rows_have_references_ = references_complete();
  draw_all();
  for (;;) {
    // While the references are being found, the screen is drawn again once
    // they are, key or not.
    timeout(rows_have_references_ ? -1 : 100);
    const int key = getch();
    // A timeout stays in force until it is changed. It is lifted here so that whatever the key
    // starts does not inherit the 100 ms limit.
    timeout(-1);
    if (references_arrived())
      draw_all();
    // ERR means that the wait ran out without a key. The note is cleared only after this test, so
    // it stays until a real key comes.
    if (key == ERR)
      continue;
    note_.clear();
    switch (key) {
      case 'q':
      case 'Q':
        return;
      case KEY_DOWN:
        move_by(1);
        break;
      case KEY_UP:
        move_by(-1);
        break;
      case KEY_NPAGE:
        page(1);
        break;
      case KEY_PPAGE:
        page(-1);
        break;
      case KEY_HOME:
        place(listing_.nearest_item(listing_.first_row()), false);
        break;
      case KEY_END:
        // The last row need not be an item, so the search runs backwards from it; when it finds
        // none the cursor stays.
        place(listing_.item_from(listing_.last_row(), -1).value_or(cursor_), false);
        break;
      case ']':
      case '[':
        if (std::optional<Position> fn = listing_.function_step(cursor_, key == ']' ? 1 : -1))
          jump(*fn);
        else
          show_note(key == ']' ? "no function after this one" : "no function before this one");
        break;
      case '\n':
      case '\r':
      case KEY_ENTER:
        follow();
        break;
      // Backspace arrives as KEY_BACKSPACE, 127 or 8, depending on the terminal.
      case key_escape:
      case KEY_BACKSPACE:
      case 127:
      case 8:
        go_back();
        break;
      case '/':
        search_prompt();
        break;
      case 'n':
      case 'N':
        search_again(key == 'n' ? 1 : -1);
        break;
      case 'l':
        list_loops_here();
        break;
      case 'L':
        list_image_loops();
        break;
      case 'f':
        list_functions();
        break;
      case 'x':
        list_references();
        break;
      case '?':
        show_page("keys", viewer_keys());
        draw_all();
        break;
      case KEY_MOUSE:
        mouse();
        break;
      case 'g':
        go_to();
        break;
      case 'r':
        run_module();
        break;
      case 'h':
        to_header();
        break;
      case 'e':
        to_next_exit();
        break;
      case KEY_RESIZE:
        // The new size must be read first, because keep_visible counts with list_lines().
        measure();
        keep_visible(false);
        kernel_.raise(HT_VIEW, EV_VIEW_ACTIVATED);
        kernel_.redraws.clear();
        draw_all();
        break;
      default:
        draw_status();
        break;
    }
  }
}

// Climbs at most two rows and stops below an item or `more` row, so that a block at the top of the
// screen shows its heading. With a segment row and a label row above p, the result is the segment
// row.
Position Viewer::above_labels(Position p) {
  Position top = p;
  for (int i = 0; i < 2 && top != listing_.first_row(); ++i) {
    const Position up = listing_.step(top, -1);
    const RowKind kind = listing_.row(up).kind;
    if (kind == RowKind::item || kind == RowKind::more)
      break;
    top = up;
  }
  return top;
}

// Walks down from top_ one row at a time, so the cost is bounded by the height of the screen and
// not by the distance to p.
bool Viewer::visible(Position p) {
  if (p < top_)
    return false;
  Position at = top_;
  for (int line = 0; line < list_lines(); ++line) {
    if (at == p)
      return true;
    // A step that does not move marks the end of the listing.
    const Position next = listing_.step(at, 1);
    if (next == at)
      return false;
    at = next;
  }
  return false;
}

// Leaves top_ alone while the cursor is on the screen. A jump leaves context above its target;
// plain movement scrolls just far enough.
void Viewer::keep_visible(bool jumped) {
  if (visible(cursor_))
    return;
  if (jumped) {
    // With 40 lines a jump puts the target 10 rows below the top. If it is at most 20 rows into
    // its chunk, the chunk's start and its labels head the screen instead.
    const long lead = list_lines() / 4;
    top_ = cursor_.row <= static_cast<size_t>(list_lines() / 2)
               ? above_labels(Position{cursor_.chunk, 0})
               : listing_.step(cursor_, -lead);
  } else if (cursor_ < top_) {
    top_ = above_labels(cursor_);
  } else {
    // Puts the cursor on the last line of the list: with 40 lines the top is 39 rows above it.
    top_ = listing_.step(cursor_, -(list_lines() - 1));
  }
}

// The one path for cursor moves after the start. A given top is a wish: keep_visible still
// overrides it if p would be off the screen.
void Viewer::place(Position p, bool jumped, std::optional<Position> top) {
  const Position old_top = top_;
  const Position old_cursor = cursor_;
  cursor_ = p;
  if (top)
    top_ = *top;
  keep_visible(jumped);
  kernel_.cursor = listing_.row(cursor_).ea;
  kernel_.raise(HT_VIEW, EV_CURSOR_MOVED);
  // update_loop_notes stands first because it must run at every move; after `||` it would be
  // skipped whenever the screen scrolled.
  if (update_loop_notes() || top_ != old_top) {
    kernel_.redraws.clear();
    draw_all();
    return;
  }
  // With the same top and notes only a few lines can differ: the one that loses the cursor mark,
  // those the module recoloured, and the one that gains the mark.
  redraw_position(old_cursor);
  for (ea_t ea : kernel_.redraws)
    redraw_address(ea);
  kernel_.redraws.clear();
  redraw_position(cursor_);
  draw_status();
}

void Viewer::move_by(int dir) {
  const Position next = listing_.step(cursor_, dir);
  // At either end step returns the cursor itself. The status line is still drawn then, since run
  // has just cleared the note.
  std::optional<Position> item = next == cursor_ ? std::nullopt : listing_.item_from(next, dir);
  if (!item)
    return draw_status();
  place(*item, false);
}

void Viewer::page(int dir) {
  // One line less than a screen, so that a line of the old page remains: 24 lines move by 23. The
  // max keeps a tiny screen moving.
  const long lines = std::max(1, list_lines() - 1);
  const Position target = listing_.step(cursor_, dir * lines);
  std::optional<Position> item = listing_.item_from(target, dir);
  // Near an end there may be no item further on in this direction, so the nearest one back from
  // the target is taken.
  if (!item)
    item = listing_.item_from(target, -dir);
  if (!item || *item == cursor_)
    return draw_status();
  // The top moves by the same distance as the target, which keeps the cursor at about the same
  // height on the screen.
  place(*item, false, listing_.step(top_, dir * lines));
}

// Builds the loop nest when the cursor enters another function and reuses it until it leaves. Null
// outside functions. A later call may replace the nest, so the pointer must not be kept across
// cursor moves.
const LoopNest *Viewer::loops_here() {
  const Function *fn = listing_.function_of(cursor_.chunk);
  if (fn != loops_function_ || !loops_) {
    loops_function_ = fn;
    loops_ = fn ? std::make_unique<LoopNest>(db_, db_.chart_of(*fn, FC_NOEXT), options_.instructions)
                : nullptr;
    // The words are keyed by loop number, which means something only within one nest.
    loop_words_.clear();
  }
  return loops_.get();
}

// Answers -1 outside loops and on rows that are not items. Any other answer guarantees that loops_
// is set and belongs to the cursor's function, which is why callers use loops_ without a test.
int Viewer::loop_here() {
  const LoopNest *nest = loops_here();
  const Row row = listing_.row(cursor_);
  if (nest == nullptr || row.kind != RowKind::item)
    return -1;
  const int block = nest->block_at(row.ea);
  return block < 0 ? -1 : nest->forest().loop_of(block);
}

void Viewer::to_header() {
  const int loop = loop_here();
  if (loop < 0)
    return show_note("the cursor is in no loop");
  go_to_item(loops_->block_start(loops_->forest().header(loop)));
}

void Viewer::to_next_exit() {
  const int loop = loop_here();
  if (loop < 0)
    return show_note("the cursor is in no loop");
  const ea_t here = listing_.row(cursor_).ea;
  // Tracks the lowest exit after the cursor and the lowest of all, as the exits need not be
  // sorted. With exits at 0x10 and 0x30, a cursor at 0x20 goes to 0x30, and from there wraps round
  // to 0x10.
  std::optional<ea_t> next, first;
  for (const LoopExit &e : loops_->facts(loop).exits) {
    if (!first || e.at < *first)
      first = e.at;
    if (e.at > here && (!next || e.at < *next))
      next = e.at;
  }
  if (!first)
    return show_note("the loop has no exit");
  go_to_item(next.value_or(*first));
}

void Viewer::run_module() {
  const size_t before = kernel_.messages.size();
  module_.run_entry(0);
  for (ea_t ea : kernel_.redraws)
    redraw_address(ea);
  kernel_.redraws.clear();
  // Messages from before the call are left out by counting from the old size.
  std::vector<std::string> shown(kernel_.messages.begin() + static_cast<long>(before),
                                 kernel_.messages.end());
  if (shown.empty())
    shown.push_back("(the module showed no message)");
  message_box(shown);
  draw_all();
}

// The callback restores the listing under the prompt: size first, then the scroll position, then
// the drawing, each using the one before.
std::optional<std::string> Viewer::prompt(const std::string &question) {
  return prompt_line(question, [this] {
    measure();
    keep_visible(false);
    draw_all();
  });
}

// Measures again afterwards but draws nothing, so the caller must call draw_all to remove the box.
void Viewer::message_box(const std::vector<std::string> &messages) {
  show_messages(messages);
  measure();
  keep_visible(false);
}

void Viewer::show_note(std::string note) {
  note_ = std::move(note);
  draw_status();
}

void Viewer::draw_all() {
  erase();
  lines_.clear();
  Position at = top_;
  for (int y = 0; y < list_lines(); ++y) {
    // draw_line reads its row from lines_, so the entry must be there first. A short listing
    // leaves fewer entries than screen lines.
    lines_.push_back(Line{at, listing_.row(at)});
    draw_line(y);
    const Position next = listing_.step(at, 1);
    if (next == at)
      break;
    at = next;
  }
  draw_status();
}

void Viewer::redraw_position(Position p) {
  for (size_t y = 0; y < lines_.size(); ++y)
    if (lines_[y].at == p)
      draw_line(static_cast<int>(y));
}

// An address that is off the screen matches no line and costs only the scan.
void Viewer::redraw_address(ea_t ea) {
  for (size_t y = 0; y < lines_.size(); ++y)
    if (lines_[y].row.kind == RowKind::item && lines_[y].row.contains(ea))
      draw_line(static_cast<int>(y));
}

// Answers whether the notes differ from those on the screen. Moves within one block return early,
// and a new block with equal notes needs no full redraw either.
bool Viewer::update_loop_notes() {
  const LoopNest *nest = loops_here();
  const Row row = listing_.row(cursor_);
  const int block = nest != nullptr && row.kind == RowKind::item ? nest->block_at(row.ea) : -1;
  // loops_function_ is current only because loops_here ran above.
  const std::pair<const Function *, int> now{loops_function_, block};
  if (now == notes_block_)
    return false;
  notes_block_ = now;
  std::map<ea_t, std::string> notes = nest != nullptr
                                          ? listing_notes(db_, *loops_function_, *nest, block)
                                          : std::map<ea_t, std::string>{};
  const bool changed = notes != loop_notes_;
  loop_notes_ = std::move(notes);
  return changed;
}

std::string Viewer::bytes_column(const Row &row) const {
  std::string text;
  // An item row shows its first ROW_BYTES; its `more` rows the rest.
  const uint32_t shown = std::min(row.kind == RowKind::item ? listed_bytes(row) : row.size, ROW_BYTES);
  for (uint32_t i = 0; i < shown; ++i) {
    char part[4];
    std::snprintf(part, sizeof part, "%02x ", db_.byte(row.ea + i).value_or(0));
    text += part;
  }
  // Three characters for each byte: a short row is padded so that the text after it lines up.
  text.resize(3 * ROW_BYTES, ' ');
  return text;
}

void Viewer::draw_line(int y) {
  const Line &line = lines_[static_cast<size_t>(y)];
  const Row &row = line.row;
  const bool at_cursor = line.at == cursor_;
  std::string text = at_cursor ? ">" : " ";
  attr_t attr = A_NORMAL;
  switch (row.kind) {
    case RowKind::segment:
      text += address_text(row.ea) + " ; " + row.text;
      attr = A_DIM;
      break;
    case RowKind::label: {
      // Successors, loop depth and cross references, as show and the page say.
      const std::string comment = label_comment(row);
      text += address_text(row.ea) + " " + row.text + ":" + (comment.empty() ? "" : "  ; " + comment);
      attr = A_BOLD;
      break;
    }
    case RowKind::item: {
      const auto note = loop_notes_.find(row.ea);
      const std::string comment =
          item_comment(row.code, row.reached, note == loop_notes_.end() ? "" : note->second);
      text += address_text(row.ea) + "  " + bytes_column(row) + " " + row.text +
              (comment.empty() ? "" : "  ; " + comment);
      attr = pairs_.of(db_.color(row.ea));
      break;
    }
    case RowKind::more:
      text += address_text(row.ea) + "  " + bytes_column(row);
      break;
  }
  if (at_cursor)
    attr |= A_BOLD;
  // Escaping can lengthen the text, so it comes before the fit to the width. The padding then
  // carries the background across the line and covers old text.
  text = terminal_text(text);
  text.resize(static_cast<size_t>(std::max(0, width_)), ' ');
  attrset(attr);
  // The last column of the screen stays empty: writing it may scroll.
  mvaddnstr(y, 0, text.c_str(), std::max(0, width_ - (y == height_ - 1 ? 1 : 0)));
  attrset(A_NORMAL);
}

std::string Viewer::loop_text() {
  const int loop = loop_here();
  if (loop < 0)
    return "no loop";
  const analysis::LoopForest &forest = loops_->forest();
  // Read once per loop: the line is drawn at every key.
  auto words = loop_words_.find(loop);
  if (words == loop_words_.end())
    words = loop_words_.emplace(loop, traits_note(loops_->facts(loop))).first;
  return "loop depth " + std::to_string(forest.depth(loop)) + " header " +
         address_text(loops_->block_start(forest.header(loop))) +
         (forest.is_reducible(loop) ? "" : " irreducible") + words->second;
}

// True just once, when the references become complete. Cached rows are dropped so that they are
// made again with them; lines_ still holds the old copies until the caller draws all.
bool Viewer::references_arrived() {
  if (rows_have_references_ || !references_complete())
    return false;
  rows_have_references_ = true;
  listing_.forget_rows();
  return true;
}

void Viewer::draw_status() {
  std::string text;
  const std::string pending = rows_have_references_ ? "" : "  cross references…";
  if (!note_.empty()) {
    text = note_ + pending;
  } else {
    const Row row = listing_.row(cursor_);
    const Function *fn = listing_.function_of(cursor_.chunk);
    // Inside a function the name gets an offset: 0x1e bytes past the start of `f` shows as f+0x1e,
    // and the start itself as plain f.
    char where[64] = "";
    if (fn != nullptr && row.ea != fn->start)
      std::snprintf(where, sizeof where, "+0x%x", row.ea - fn->start);
    text = address_text(row.ea) + "  " + (fn ? fn->name + where : std::string("(no function)")) +
           "  painted " + std::to_string(db_.colored_count()) + "  " + loop_text() + pending;
    // The keys as room allows: in full, as letters, or at least where help is,
    // the loop's words cut to make room (a loop says much at 80 columns).
    const size_t room = static_cast<size_t>(std::max(0, width_ - 1));
    bool hinted = false;
    for (const char *keys :
         {"   ? keys  g go  / find  Enter follow  Esc back  l loops  q quit", "   ? keys  q quit"})
      if (text.size() + std::strlen(keys) <= room) {
        text += keys;
        hinted = true;
        break;
      }
    const std::string cut = "…", help = "  ? keys";
    if (!hinted && text.size() + help.size() <= room) {
      text += help;
    } else if (!hinted && room > cut.size() + help.size() + 20) {
      // The ellipsis takes 3 bytes and the help 8, so a room of 79 keeps 68 bytes of text.
      text.resize(room - cut.size() - help.size());
      text += cut + help;
    }
  }
  // A cut can fall inside a multibyte character; terminal_text replaces the broken remainder.
  text = terminal_text(text);
  text.resize(static_cast<size_t>(std::max(0, width_ - 1)), ' ');
  attrset(note_.empty() ? A_REVERSE : (A_REVERSE | A_BOLD));
  mvaddnstr(height_ - 1, 0, text.c_str(), std::max(0, width_ - 1));
  attrset(A_NORMAL);
  refresh();
}

// Defined here, where Terminal is a complete type, as unique_ptr needs that to destroy it.
ViewTerminal::ViewTerminal() = default;

ViewTerminal::~ViewTerminal() = default;

bool ViewTerminal::open() const { return terminal_ && terminal_->open(); }

// The viewer and kernel last only for this call, while terminal_ stays open for run_view to go on
// with.
void ViewTerminal::draw_first_screen(Database &db, const ViewOptions &options,
                                     const std::string &status) {
  // Opened here, not before: until there is something to show, the terminal
  // keeps what the shell showed.
  if (!terminal_ && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
    terminal_ = std::make_unique<Terminal>();
  if (!open())
    return;
  // No module hears of this screen: its kernel and descriptor are stand-ins.
  Kernel kernel(db);
  static const plugin_t no_module{};
  Viewer(db, kernel, no_module, options).draw_first(options.start, status);
}

int run_view(Database &db, const ViewOptions &options, std::ostream &out, std::ostream &err,
             ViewTerminal *opened) {
  const std::string &program = options.program;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    err << program << ": view: standard input and output must be a terminal\n";
    return 1;
  }
  HostSession session(db);
  std::string error;
  if (!session.start(options.module_path, error)) {
    err << program << ": " << error << "\n";
    return 1;
  }
  std::string failure;
  {
    // Owns a terminal only when the caller brought no open one; `terminal` refers to whichever is
    // in use.
    std::unique_ptr<Terminal> own;
    if (opened == nullptr || !opened->open())
      own = std::make_unique<Terminal>();
    Terminal &terminal = own ? *own : opened->terminal();
    if (!terminal.open()) {
      failure = "view: cannot start the terminal (TERM unknown?)";
    } else {
      // An exception must not skip the steps below, which close the terminal and stop the session.
      try {
        Viewer(db, session.kernel(), session.descriptor(), options).run(options.start);
      } catch (const std::exception &e) {
        failure = std::string("view: ") + e.what();
      }
    }
    // Closed before the heap report, whoever opened it.
    terminal.close();
  }
  // The viewer is gone by now, so nothing still uses the session's kernel. leftover() is read
  // after this stop.
  const std::string heap = session.stop();
  out.flush();
  err << heap << "\n";
  int status = 0;
  // Held back until the terminal was closed, because text written while ncurses owns the screen
  // would be lost in it.
  if (!failure.empty()) {
    err << program << ": " << failure << "\n";
    status = 1;
  }
  const HostSession::Leftover &left = session.leftover();
  if (!left.unloaded) {
    err << program << ": " << options.module_path << ": the module stays mapped after unloading\n";
    status = 1;
  }
  if (left.blocks != 0 || left.double_frees != 0 || left.foreign_frees != 0) {
    err << program << ": " << options.module_path << ": the module left " << left.blocks
        << " blocks on the host heap\n";
    status = 1;
  }
  return status;
}

}  // namespace sim::view
