/*
 * Runs small modal dialogs over an open ncurses screen. Each one takes its size from the screen,
 * draws, blocks on a key and acts on it, and the lists and the prompt repeat this until a key ends
 * them. choose and show_page draw through Box, which owns its window; prompt_line writes on the
 * screen's own last line, and show_messages makes and deletes a window itself. Text passes through
 * terminal_text on its way to the screen. The windows are not resized once made.
 */
#include "choice_list.hpp"

#include <curses.h>

#include <algorithm>
#include <cctype>

#include "utf8_text.hpp"

namespace sim::view {

namespace {

constexpr int key_escape = 27;
constexpr size_t max_prompt = 200;

// tolower is undefined for negative values, hence the cast to unsigned char before it.
std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A window centred on the screen, released on every way out.
class Box {
 public:
  // Takes the wanted size, cut to the screen but at least 3 by 10. The window can still be null
  // when newwin fails, so callers test window() before they draw.
  Box(int want_rows, int want_cols) {
    int height = 0, width = 0;
    getmaxyx(stdscr, height, width);
    rows_ = std::max(3, std::min(want_rows, height));
    cols_ = std::max(10, std::min(want_cols, width));
    window_ =
        newwin(rows_, cols_, std::max(0, (height - rows_) / 2), std::max(0, (width - cols_) / 2));
    // Lets wgetch give arrows, page keys and mouse events as single KEY_ codes instead of raw
    // escape sequences, whose first character would read as Escape.
    if (window_ != nullptr)
      keypad(window_, TRUE);
  }
  ~Box() {
    if (window_ != nullptr)
      delwin(window_);
  }
  // Two copies would both delete the same window.
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  WINDOW *window() const { return window_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Lines inside the border, less the footer line.
  int inner_rows() const { return std::max(1, rows_ - 3); }

  // Erases the whole window first, so it must come before the calls to line in each redraw. The
  // footer goes on the row just above the bottom border, which inner_rows leaves free.
  void frame(const std::string &title, const std::string &footer) {
    werase(window_);
    box(window_, 0, 0);
    mvwaddnstr(window_, 0, 2, terminal_text(" " + title + " ").c_str(), std::max(0, cols_ - 4));
    mvwaddnstr(window_, rows_ - 2, 2, terminal_text(footer).c_str(), std::max(0, cols_ - 4));
  }
  // y counts from 0 at the first row inside the border.
  void line(int y, const std::string &text, bool selected) {
    std::string shown = (selected ? "> " : "  ") + terminal_text(text);
    // Both pads and cuts: the padding carries the reverse video of a selected line across the full
    // inner width.
    shown.resize(static_cast<size_t>(std::max(0, cols_ - 2)), ' ');
    wattrset(window_, selected ? A_REVERSE : A_NORMAL);
    mvwaddnstr(window_, y + 1, 1, shown.c_str(), std::max(0, cols_ - 2));
    wattrset(window_, A_NORMAL);
  }

 private:
  WINDOW *window_ = nullptr;
  int rows_ = 0, cols_ = 0;
};

// The line of the box that a click at the screen's (y, x) hit, or -1.
int clicked_line(const Box &box, int y, int x) {
  int top = 0, left = 0;
  getbegyx(box.window(), top, left);
  const int line = y - top - 1;
  if (x <= left || x >= left + box.cols() - 1 || line < 0 || line >= box.inner_rows())
    return -1;
  return line;
}

}  // namespace

// The answer indexes the caller's choices, not the filtered view; shown translates between the
// two. selected and top are positions in shown, so they lose their meaning whenever it is rebuilt.
std::optional<size_t> choose(const std::string &title, const std::vector<Choice> &choices,
                             bool filter) {
  size_t longest = title.size() + 4;
  for (const Choice &c : choices)
    longest = std::max(longest, c.text.size() + 4);
  // Four rows beyond the choices hold the two borders, the footer and one spare line. The size
  // comes from the full list, so the box does not shrink as the filter narrows it.
  Box box(static_cast<int>(choices.size()) + 4, std::max(50, static_cast<int>(longest) + 2));
  if (box.window() == nullptr)
    return std::nullopt;
  std::string typed;
  std::vector<size_t> shown;  // indexes into choices that pass the filter
  size_t selected = 0, top = 0;
  // Starts true so that the first pass fills shown.
  bool refilter = true;
  for (;;) {
    if (refilter) {
      shown.clear();
      const std::string want = lower(typed);
      for (size_t i = 0; i < choices.size(); ++i)
        if (want.empty() || lower(choices[i].text).find(want) != std::string::npos)
          shown.push_back(i);
      selected = top = 0;
      refilter = false;
    }
    const size_t rows = static_cast<size_t>(box.inner_rows());
    // Scrolls just enough to keep the selection visible. With 10 rows, top 0 and selected 12, top
    // becomes 3 and the box shows positions 3 to 12.
    if (selected < top)
      top = selected;
    if (selected >= top + rows)
      top = selected + 1 - rows;
    std::string footer = std::to_string(shown.size()) + " of " + std::to_string(choices.size());
    footer = filter ? "filter: " + typed + "_   " + footer + "   Enter go  Esc back"
                    : footer + "   Enter go  Esc back";
    box.frame(title, footer);
    for (size_t k = 0; k < rows && top + k < shown.size(); ++k)
      box.line(static_cast<int>(k), choices[shown[top + k]].text, top + k == selected);
    if (shown.empty())
      box.line(0, filter ? "(nothing matches)" : "(none)", false);
    wrefresh(box.window());
    const int key = wgetch(box.window());
    // An empty list gives 0 here, which avoids wrapping the unsigned size and keeps selected at 0.
    const size_t last = shown.empty() ? 0 : shown.size() - 1;
    switch (key) {
      case key_escape:
        return std::nullopt;
      case '\n':
      case '\r':
      case KEY_ENTER:
        // Enter on an empty list is ignored, as there is nothing at shown[selected].
        if (!shown.empty())
          return shown[selected];
        break;
      case KEY_UP:
        // The positions are unsigned, so going up is tested before the subtraction rather than
        // clamped after it.
        selected = selected > 0 ? selected - 1 : 0;
        break;
      case KEY_DOWN:
        selected = std::min(last, selected + 1);
        break;
      case KEY_PPAGE:
        selected = selected > rows ? selected - rows : 0;
        break;
      case KEY_NPAGE:
        selected = std::min(last, selected + rows);
        break;
      case KEY_HOME:
        selected = 0;
        break;
      case KEY_END:
        selected = last;
        break;
      case KEY_BACKSPACE:
      // Terminals differ in what Backspace sends: the key code, DEL (127) or Ctrl-H (8).
      case 127:
      case 8:
        if (filter && !typed.empty()) {
          typed.pop_back();
          refilter = true;
        }
        break;
      case KEY_MOUSE: {
        MEVENT event;
        if (getmouse(&event) != OK)
          break;
        // Buttons 4 and 5 are the wheel, which moves the selection by three.
        if (event.bstate & BUTTON4_PRESSED) {
          selected = selected > 3 ? selected - 3 : 0;
        } else if (event.bstate & BUTTON5_PRESSED) {
          selected = std::min(last, selected + 3);
        } else if (event.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) {
          const int line = clicked_line(box, event.y, event.x);
          // A click on a blank row below the last choice, or on the "(nothing matches)" text,
          // picks nothing.
          if (line >= 0 && top + static_cast<size_t>(line) < shown.size())
            return shown[top + static_cast<size_t>(line)];
        }
        break;
      }
      default:
        // With a filter, q is a letter to search for, so it leaves only a list without one.
        if (!filter && (key == 'q' || key == 'Q'))
          return std::nullopt;
        // Takes printable ASCII only. Other keys change nothing, and the loop just draws the box
        // again.
        if (filter && key >= 32 && key < 127 && typed.size() < 80) {
          typed.push_back(static_cast<char>(key));
          refilter = true;
        }
        break;
    }
  }
}

void show_page(const std::string &title, const std::vector<std::string> &lines) {
  size_t longest = title.size() + 4;
  for (const std::string &l : lines)
    longest = std::max(longest, l.size() + 4);
  Box box(static_cast<int>(lines.size()) + 4, static_cast<int>(longest) + 2);
  if (box.window() == nullptr)
    return;
  size_t top = 0;
  for (;;) {
    const size_t rows = static_cast<size_t>(box.inner_rows());
    // The largest top that still fills the box: 30 lines in 12 rows give 18. Clamping top to it on
    // each pass lets the Down and PageDown branches below add without a check of their own.
    const size_t most = lines.size() > rows ? lines.size() - rows : 0;
    top = std::min(top, most);
    box.frame(title, most == 0 ? "any key: back" : "Up/Down scroll   any other key: back");
    for (size_t k = 0; k < rows && top + k < lines.size(); ++k)
      box.line(static_cast<int>(k), lines[top + k], false);
    wrefresh(box.window());
    const int key = wgetch(box.window());
    if (key == KEY_UP)
      top = top > 0 ? top - 1 : 0;
    else if (key == KEY_DOWN)
      ++top;
    else if (key == KEY_PPAGE)
      top = top > rows ? top - rows : 0;
    else if (key == KEY_NPAGE)
      top += rows;
    else if (key != KEY_RESIZE && key != KEY_MOUSE)
      return;
  }
}

// Escape gives no value, while Enter on an empty line gives an empty string, so a caller can tell
// them apart. resized is called without a test, so it must hold a function.
std::optional<std::string> prompt_line(const std::string &question,
                                       const std::function<void()> &resized) {
  int height = 0, width = 0;
  getmaxyx(stdscr, height, width);
  std::string typed;
  for (;;) {
    attrset(A_NORMAL);
    // Blanks the line first, since after Backspace the new text is shorter than what is on the
    // screen. The text then stops one column short of the right edge, because writing the bottom
    // right cell would move the cursor off the screen.
    mvhline(height - 1, 0, ' ', width);
    mvaddnstr(height - 1, 0, terminal_text(question + typed).c_str(), width - 1);
    // The cursor shows only while a key is awaited.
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
      // The caller redraws first; then the size is read again, because the last line has moved and
      // the prompt must be drawn over the new screen.
      resized();
      getmaxyx(stdscr, height, width);
    } else if (key >= 32 && key < 127 && typed.size() < max_prompt) {
      typed.push_back(static_cast<char>(key));
    }
  }
}

void show_messages(const std::vector<std::string> &messages) {
  int height = 0, width = 0;
  getmaxyx(stdscr, height, width);
  // Between 10 and 64 bytes of a message go on one line, less than the screen's width where there
  // is room.
  const int inner = std::max(10, std::min(width - 4, 64));
  std::vector<std::string> lines;
  for (const std::string &message : messages)
    for (size_t at = 0; at < message.size() || at == 0; at += static_cast<size_t>(inner)) {
      // Cuts at a fixed length, not at spaces: with inner at 64, a message of 150 bytes gives
      // pieces from 0, 64 and 128. The at == 0 test lets an empty message in for one blank line.
      lines.push_back(terminal_text(message.substr(at, static_cast<size_t>(inner))));
      if (message.empty())
        break;
    }
  lines.push_back("");
  lines.push_back("press a key");
  const int rows = std::min(static_cast<int>(lines.size()) + 2, std::max(3, height));
  // Four columns beyond the text hold the border and a blank on either side.
  const int cols = std::min(inner + 4, width);
  WINDOW *box_window =
      newwin(rows, cols, std::max(0, (height - rows) / 2), std::max(0, (width - cols) / 2));
  if (box_window == nullptr)
    return;
  box(box_window, 0, 0);
  // A negative count would write whole lines past a narrow box.
  for (int i = 0; cols > 4 && i + 2 < rows && i < static_cast<int>(lines.size()); ++i)
    mvwaddnstr(box_window, i + 1, 2, lines[static_cast<size_t>(i)].c_str(), cols - 4);
  wrefresh(box_window);
  // A resize arrives as a key too, but the user has not pressed one, so the wait goes on.
  int key = wgetch(box_window);
  while (key == KEY_RESIZE)
    key = wgetch(box_window);
  delwin(box_window);
}

}  // namespace sim::view
