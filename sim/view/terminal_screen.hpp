// The terminal under the viewer: an ncurses screen with keys, colours and the
// mouse, and the colour pairs that show item backgrounds.
#pragma once

#include <curses.h>

#include <map>

#include "database.hpp"

namespace sim::view {

// One terminal screen of ncurses, released on every way out.
class Terminal {
 public:
  // Null screen (open() false) when the terminal is unknown.
  Terminal();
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
  attr_t of(bgcolor_t color);

 private:
  std::map<bgcolor_t, attr_t> pairs_;
  int next_ = 1;
};

}  // namespace sim::view
