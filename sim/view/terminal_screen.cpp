#include "terminal_screen.hpp"

#include "palette.hpp"

namespace sim::view {

Terminal::Terminal() {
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
  // Clicks and the wheel, where the terminal reports them; no waiting to
  // tell a click from a press.
  mousemask(BUTTON1_PRESSED | BUTTON1_CLICKED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
  mouseinterval(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
  }
}

attr_t Pairs::of(bgcolor_t color) {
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

}  // namespace sim::view
