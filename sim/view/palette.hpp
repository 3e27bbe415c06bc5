// Host colours (0xBBGGRR) as a terminal or a page shows them.
#pragma once

#include <string>

#include "vantro.hpp"

namespace sim::view {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb to_rgb(bgcolor_t color);

// The nearest entry of the 256-colour palette among those that every such
// terminal defines alike: the 6x6x6 cube (16-231) and the grey ramp (232-255).
int nearest_256(bgcolor_t color);

// The nearest of the eight basic colours other than black and white, which
// stand for the default background on such terminals.
int nearest_8(bgcolor_t color);

// "#rrggbb".
std::string css_color(bgcolor_t color);

}  // namespace sim::view
