// Graphviz's dot as a child process, for the page's graphs.
#pragma once

#include <string>

namespace sim::view {

// The graph as SVG by Graphviz's dot (a child process), without the XML
// prologue and comments; empty with error set on failure.
std::string layout_svg(const std::string &dot_source, std::string &error);

}  // namespace sim::view
