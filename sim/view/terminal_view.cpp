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

#include "host_session.hpp"
#include "image_listing.hpp"
#include "kernel.hpp"
#include "loop_nest.hpp"
#include "palette.hpp"

namespace sim::view {

namespace {

constexpr size_t max_prompt = 200;
constexpr int key_escape = 27;
// Bytes shown in the bytes column; longer items end in "+".
constexpr uint32_t shown_bytes = 6;

// One terminal screen of ncurses, released on every way out.
class Terminal {
 public:
  Terminal() {
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr)
      return;
    set_term(screen_);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    curs_set(0);
    set_escdelay(25);
    if (has_colors()) {
      start_color();
      use_default_colors();
    }
  }
  ~Terminal() { close(); }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  bool open() const { return screen_ != nullptr; }
  void close() {
    if (screen_ == nullptr)
      return;
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
  }

 private:
  SCREEN *screen_ = nullptr;
};

// Colour pairs for item backgrounds, made on first use.
class Pairs {
 public:
  // Attributes that show an item of this background; the default colour adds none.
  attr_t of(bgcolor_t color) {
    if (color == DEFAULT_COLOR)
      return A_NORMAL;
    auto known = pairs_.find(color);
    if (known != pairs_.end())
      return known->second;
    attr_t attr = A_REVERSE;
    if (has_colors() && next_ < COLOR_PAIRS) {
      const int background = COLORS >= 256 ? nearest_256(color) : nearest_8(color);
      if (init_pair(static_cast<short>(next_), COLOR_BLACK, static_cast<short>(background)) == OK)
        attr = COLOR_PAIR(next_++);
    }
    return pairs_[color] = attr;
  }

 private:
  std::map<bgcolor_t, attr_t> pairs_;
  int next_ = 1;
};

class Viewer {
 public:
  Viewer(Database &db, Kernel &kernel, const plugin_t &module, Decoder decoder)
      : db_(db), kernel_(kernel), module_(module), listing_(db, std::move(decoder)) {}

  void run(ea_t start) {
    std::optional<Position> at = start == NO_ADDRESS ? std::nullopt : listing_.locate(start);
    cursor_ = at ? *at : listing_.nearest_item(listing_.first_row());
    measure();
    top_ = listing_.first_row();
    keep_visible(true);
    kernel_.cursor = listing_.row(cursor_).ea;
    kernel_.raise(HT_VIEW, EV_VIEW_ACTIVATED);
    kernel_.raise(HT_VIEW, EV_CURSOR_MOVED);
    kernel_.redraws.clear();
    draw_all();
    for (;;) {
      const int key = getch();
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
          place(listing_.item_from(listing_.last_row(), -1).value_or(cursor_), false);
          break;
        case 'n':
        case 'p':
          if (std::optional<Position> fn = listing_.function_step(cursor_, key == 'n' ? 1 : -1))
            place(*fn, true);
          else
            show_note(key == 'n' ? "no function after this one" : "no function before this one");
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

 private:
  struct Line {
    Position at;
    Row row;
  };

  int list_lines() const { return std::max(1, height_ - 1); }

  void measure() { getmaxyx(stdscr, height_, width_); }

  // The position to put on the first line so that the labels and heading
  // directly above p are seen with it.
  Position above_labels(Position p) {
    Position top = p;
    for (int i = 0; i < 2 && top != listing_.first_row(); ++i) {
      const Position up = listing_.step(top, -1);
      if (listing_.row(up).kind == RowKind::item)
        break;
      top = up;
    }
    return top;
  }

  bool visible(Position p) {
    if (p < top_)
      return false;
    Position at = top_;
    for (int line = 0; line < list_lines(); ++line) {
      if (at == p)
        return true;
      const Position next = listing_.step(at, 1);
      if (next == at)
        return false;
      at = next;
    }
    return false;
  }

  // Scrolls as little as needed. A jump shows the function from its label
  // when the cursor is in its first half screen, else a little of what
  // precedes the cursor.
  void keep_visible(bool jumped) {
    if (visible(cursor_))
      return;
    if (jumped) {
      const long lead = list_lines() / 4;
      top_ = cursor_.row <= static_cast<size_t>(list_lines() / 2)
                 ? above_labels(Position{cursor_.chunk, 0})
                 : listing_.step(cursor_, -lead);
    } else if (cursor_ < top_) {
      top_ = above_labels(cursor_);
    } else {
      top_ = listing_.step(cursor_, -(list_lines() - 1));
    }
  }

  // The cursor moves (and the first line, when given): the module hears of
  // it, and the screen shows the lines that changed and those the module
  // asked to redraw, or all of them when it scrolled.
  void place(Position p, bool jumped, std::optional<Position> top = std::nullopt) {
    const Position old_top = top_;
    const Position old_cursor = cursor_;
    cursor_ = p;
    if (top)
      top_ = *top;
    keep_visible(jumped);
    kernel_.cursor = listing_.row(cursor_).ea;
    kernel_.raise(HT_VIEW, EV_CURSOR_MOVED);
    if (top_ != old_top) {
      kernel_.redraws.clear();
      draw_all();
      return;
    }
    redraw_position(old_cursor);
    for (ea_t ea : kernel_.redraws)
      redraw_address(ea);
    kernel_.redraws.clear();
    redraw_position(cursor_);
    draw_status();
  }

  void move_by(int dir) {
    const Position next = listing_.step(cursor_, dir);
    std::optional<Position> item = next == cursor_ ? std::nullopt : listing_.item_from(next, dir);
    if (!item)
      return draw_status();
    place(*item, false);
  }

  void page(int dir) {
    const long lines = std::max(1, list_lines() - 1);
    const Position target = listing_.step(cursor_, dir * lines);
    std::optional<Position> item = listing_.item_from(target, dir);
    if (!item)
      item = listing_.item_from(target, -dir);
    if (!item || *item == cursor_)
      return draw_status();
    place(*item, false, listing_.step(top_, dir * lines));
  }

  void go_to() {
    std::optional<std::string> typed = prompt("go to (address or name): ");
    if (!typed || typed->empty())
      return draw_status();
    std::optional<Position> target = listing_.resolve(*typed);
    if (!target)
      return show_note("no function or address '" + *typed + "'");
    place(*target, true);
  }

  // The loops of the cursor's function, made when the cursor first enters it.
  const LoopNest *loops_here() {
    const Function *fn = listing_.function_of(cursor_.chunk);
    if (fn != loops_function_ || !loops_) {
      loops_function_ = fn;
      loops_ = fn ? std::make_unique<LoopNest>(db_, db_.chart_of(*fn, FC_NOEXT)) : nullptr;
    }
    return loops_.get();
  }

  // The innermost loop that holds the cursor's block, or -1.
  int loop_here() {
    const LoopNest *nest = loops_here();
    const Row row = listing_.row(cursor_);
    if (nest == nullptr || row.kind != RowKind::item)
      return -1;
    const int block = nest->block_at(row.ea);
    return block < 0 ? -1 : nest->forest().loop_of(block);
  }

  void go_to_item(ea_t ea) {
    if (std::optional<Position> target = listing_.locate(ea))
      place(*target, true);
    else
      show_note("no listed item at " + address_text(ea));
  }

  void to_header() {
    const int loop = loop_here();
    if (loop < 0)
      return show_note("the cursor is in no loop");
    go_to_item(loops_->block_start(loops_->forest().header(loop)));
  }

  // The next instruction after the cursor that leaves its loop, round to the first.
  void to_next_exit() {
    const int loop = loop_here();
    if (loop < 0)
      return show_note("the cursor is in no loop");
    const ea_t here = listing_.row(cursor_).ea;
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

  void run_module() {
    const size_t before = kernel_.messages.size();
    module_.run_entry(0);
    for (ea_t ea : kernel_.redraws)
      redraw_address(ea);
    kernel_.redraws.clear();
    std::vector<std::string> shown(kernel_.messages.begin() + static_cast<long>(before),
                                   kernel_.messages.end());
    if (shown.empty())
      shown.push_back("(the module showed no message)");
    message_box(shown);
    draw_all();
  }

  // Reads a line on the status line; nothing when the user presses Escape.
  std::optional<std::string> prompt(const std::string &question) {
    std::string typed;
    for (;;) {
      attrset(A_NORMAL);
      mvhline(height_ - 1, 0, ' ', width_);
      mvaddnstr(height_ - 1, 0, (question + typed).c_str(), width_ - 1);
      curs_set(1);
      refresh();
      const int key = getch();
      curs_set(0);
      if (key == key_escape)
        return std::nullopt;
      if (key == '\n' || key == '\r' || key == KEY_ENTER)
        return typed;
      if (key == KEY_BACKSPACE || key == 127 || key == 8) {
        if (!typed.empty())
          typed.pop_back();
      } else if (key == KEY_RESIZE) {
        measure();
        keep_visible(false);
        draw_all();
      } else if (key >= 32 && key < 127 && typed.size() < max_prompt) {
        typed.push_back(static_cast<char>(key));
      }
    }
  }

  void message_box(const std::vector<std::string> &messages) {
    const int inner = std::max(10, std::min(width_ - 4, 64));
    std::vector<std::string> lines;
    for (const std::string &message : messages)
      for (size_t at = 0; at < message.size() || at == 0; at += static_cast<size_t>(inner)) {
        lines.push_back(message.substr(at, static_cast<size_t>(inner)));
        if (message.empty())
          break;
      }
    lines.push_back("");
    lines.push_back("press a key");
    const int rows = std::min(static_cast<int>(lines.size()) + 2, std::max(3, height_));
    const int cols = std::min(inner + 4, width_);
    WINDOW *box_window =
        newwin(rows, cols, std::max(0, (height_ - rows) / 2), std::max(0, (width_ - cols) / 2));
    if (box_window == nullptr)
      return;
    box(box_window, 0, 0);
    // A negative count would write whole lines past a narrow box.
    for (int i = 0; cols > 4 && i + 2 < rows && i < static_cast<int>(lines.size()); ++i)
      mvwaddnstr(box_window, i + 1, 2, lines[static_cast<size_t>(i)].c_str(), cols - 4);
    wrefresh(box_window);
    int key = wgetch(box_window);
    while (key == KEY_RESIZE)
      key = wgetch(box_window);
    delwin(box_window);
    measure();
    keep_visible(false);
  }

  void show_note(std::string note) {
    note_ = std::move(note);
    draw_status();
  }

  void draw_all() {
    erase();
    lines_.clear();
    Position at = top_;
    for (int y = 0; y < list_lines(); ++y) {
      lines_.push_back(Line{at, listing_.row(at)});
      draw_line(y);
      const Position next = listing_.step(at, 1);
      if (next == at)
        break;
      at = next;
    }
    draw_status();
  }

  void redraw_position(Position p) {
    for (size_t y = 0; y < lines_.size(); ++y)
      if (lines_[y].at == p)
        draw_line(static_cast<int>(y));
  }

  void redraw_address(ea_t ea) {
    for (size_t y = 0; y < lines_.size(); ++y)
      if (lines_[y].row.kind == RowKind::item && lines_[y].row.contains(ea))
        draw_line(static_cast<int>(y));
  }

  std::string bytes_column(const Row &row) const {
    std::string text;
    for (uint32_t i = 0; i < row.size && i < shown_bytes; ++i) {
      char part[4];
      std::snprintf(part, sizeof part, "%02x ", db_.byte(row.ea + i).value_or(0));
      text += part;
    }
    if (row.size > shown_bytes)
      text.back() = '+';
    text.resize(3 * shown_bytes, ' ');
    return text;
  }

  void draw_line(int y) {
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
      case RowKind::label:
        text += address_text(row.ea) + " " + row.text + ":";
        attr = A_BOLD;
        break;
      case RowKind::item:
        text += address_text(row.ea) + "  " + bytes_column(row) + " " + row.text;
        attr = pairs_.of(db_.color(row.ea));
        break;
    }
    if (at_cursor)
      attr |= A_BOLD;
    text.resize(static_cast<size_t>(std::max(0, width_)), ' ');
    attrset(attr);
    // The last column of the screen stays empty: writing it may scroll.
    mvaddnstr(y, 0, text.c_str(), std::max(0, width_ - (y == height_ - 1 ? 1 : 0)));
    attrset(A_NORMAL);
  }

  // "loop depth 2 header 00401170 irreducible", or "no loop".
  std::string loop_text() {
    const int loop = loop_here();
    if (loop < 0)
      return "no loop";
    const analysis::LoopForest &forest = loops_->forest();
    return "loop depth " + std::to_string(forest.depth(loop)) + " header " +
           address_text(loops_->block_start(forest.header(loop))) +
           (forest.is_reducible(loop) ? "" : " irreducible");
  }

  void draw_status() {
    std::string text;
    if (!note_.empty()) {
      text = note_;
    } else {
      const Row row = listing_.row(cursor_);
      const Function *fn = listing_.function_of(cursor_.chunk);
      char where[64] = "";
      if (fn != nullptr && row.ea != fn->start)
        std::snprintf(where, sizeof where, "+0x%x", row.ea - fn->start);
      text = address_text(row.ea) + "  " + (fn ? fn->name + where : std::string("(no function)")) +
             "  painted " + std::to_string(db_.colored_count()) + "  " + loop_text();
      // The keys as room allows: in full, as letters, or not at all.
      for (const char *keys : {"   g go  n/p function  h/e loop header/exit  r run  q quit",
                               "   g n p h e r q"})
        if (text.size() + std::strlen(keys) < static_cast<size_t>(std::max(0, width_))) {
          text += keys;
          break;
        }
    }
    text.resize(static_cast<size_t>(std::max(0, width_ - 1)), ' ');
    attrset(note_.empty() ? A_REVERSE : (A_REVERSE | A_BOLD));
    mvaddnstr(height_ - 1, 0, text.c_str(), std::max(0, width_ - 1));
    attrset(A_NORMAL);
    refresh();
  }

  Database &db_;
  Kernel &kernel_;
  const plugin_t &module_;
  Listing listing_;
  Pairs pairs_;
  Position cursor_;
  Position top_;
  int height_ = 24;
  int width_ = 80;
  std::vector<Line> lines_;  // what each list line shows now
  std::string note_;         // an error or notice on the status line until the next key
  const Function *loops_function_ = nullptr;
  std::unique_ptr<LoopNest> loops_;  // of loops_function_
};

}  // namespace

int run_view(Database &db, const ViewOptions &options, std::ostream &out, std::ostream &err) {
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
    Terminal terminal;
    if (!terminal.open()) {
      failure = "view: cannot start the terminal (TERM unknown?)";
    } else {
      try {
        Viewer(db, session.kernel(), session.descriptor(), options.decoder).run(options.start);
      } catch (const std::exception &e) {
        failure = std::string("view: ") + e.what();
      }
    }
  }
  session.stop();
  out << host_heap().describe() << "\n";
  int status = 0;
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
