// Text as the page holds it: escaped for HTML, escaped for Graphviz labels
// (which dot copies into the SVG inside the page), and the ids of listing rows
// that the graph and the names in instructions link to.
#pragma once

#include <cstddef>
#include <string>

#include "vantro.hpp"

namespace sim::view {

// text as valid UTF-8 with XML's five specials as entities; a control
// character other than a tab becomes '?', since XML allows none.
std::string escape_html(const std::string &text);

// text as valid UTF-8 for a quoted dot string: '"' and '\' escaped, a control
// character '?'.
std::string escape_dot(const std::string &text);

// A row's id on the page: "s2-0040116e" for the item at 0x40116e of section 2
// (section counts from 0, the id from 1).
std::string row_id(size_t section, ea_t ea);

}  // namespace sim::view
