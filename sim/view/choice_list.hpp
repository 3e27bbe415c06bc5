// Boxes over the terminal listing: a list to choose from (loops, functions,
// references, search hits) and a page of text (the keys). Both need an open
// ncurses screen and leave the screen under them for the caller to redraw.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"

namespace sim::view {

struct Choice {
  std::string text;  // one line; cut at the box's width
  ea_t ea = 0;       // where choosing it goes
};

// Shows the choices under title until the user takes one (Enter, or a click
// on it) or leaves (Escape; q too in a list without a filter). Up, Down,
// PageUp, PageDown, Home, End and the wheel move the selection. With filter,
// printable keys narrow the list to the choices whose text holds what was
// typed, ignoring case; Backspace takes a character back. Answers the index
// of the chosen one in choices.
std::optional<size_t> choose(const std::string &title, const std::vector<Choice> &choices,
                             bool filter);

// Shows lines under title, scrolled by the arrows and the page keys, until
// any other key.
void show_page(const std::string &title, const std::vector<std::string> &lines);

// Reads a line on the screen's last line after question; nothing when the
// user presses Escape. resized redraws the screen under it.
std::optional<std::string> prompt_line(const std::string &question,
                                       const std::function<void()> &resized);

// The messages, wrapped, in a box until a key.
void show_messages(const std::vector<std::string> &messages);

}  // namespace sim::view
