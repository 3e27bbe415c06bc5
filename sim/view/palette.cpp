/*
 * Matches host colours to terminal palette entries by squared RGB distance and formats them for
 * CSS. The three conversions first split the colour with to_rgb, which takes red from the low
 * byte.
 */
#include "palette.hpp"

#include <cstdio>
#include <cstdlib>

namespace sim::view {

namespace {

// The square root is left out because it would not change which colour is nearest.
int distance(Rgb a, Rgb b) {
  return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

constexpr int cube_levels[6] = {0, 95, 135, 175, 215, 255};

// A tie keeps the lower level: 115 is 20 away from both 95 and 135 and gives 95.
int nearest_level(int value) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(cube_levels[i] - value) < std::abs(cube_levels[best] - value))
      best = i;
  return best;
}

}  // namespace

Rgb to_rgb(bgcolor_t color) {
  return Rgb{int(color & 0xff), int((color >> 8) & 0xff), int((color >> 16) & 0xff)};
}

int nearest_256(bgcolor_t color) {
  const Rgb want = to_rgb(color);
  const int r = nearest_level(want.r), g = nearest_level(want.g), b = nearest_level(want.b);
  int best = 16 + 36 * r + 6 * g + b;
  int best_distance = distance(want, Rgb{cube_levels[r], cube_levels[g], cube_levels[b]});
  for (int i = 0; i < 24; ++i) {
    const int level = 8 + 10 * i;
    const int d = distance(want, Rgb{level, level, level});
    // A grey must be strictly closer to replace the cube's colour. For 0x808080 the cube offers
    // 135, but grey 12 is exactly 128, giving 244.
    if (d < best_distance) {
      best = 232 + i;
      best_distance = d;
    }
  }
  return best;
}

int nearest_8(bgcolor_t color) {
  // xterm's values for red, green, yellow, blue, magenta and cyan.
  static const Rgb basic[8] = {{0, 0, 0},   {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                               {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229}};
  const Rgb want = to_rgb(color);
  int best = 1;
  for (int i = 2; i < 7; ++i)
    if (distance(want, basic[i]) < distance(want, basic[best]))
      best = i;
  return best;
}

std::string css_color(bgcolor_t color) {
  const Rgb rgb = to_rgb(color);
  // Exactly fits '#', six digits and the terminator, as to_rgb keeps each channel within 0-255.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return text;
}

}  // namespace sim::view
