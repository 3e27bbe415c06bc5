// What each Linux command's --help teaches beyond its usage line: every
// option with its default and, for view, every key. The main --help prints
// them all, so the manual page made from it has them too.
#pragma once

#include <string>

namespace sim::app {

std::string show_options();
std::string loops_options();
std::string view_options();
std::string functions_options();

}  // namespace sim::app
