#include "loop_highlighter.hpp"

#include "color_painter.hpp"
#include "gdl.hpp"
#include "loop_finder.hpp"

namespace {

void repaint_if_changed(func_t *fn, ea_t ea) {
  flow_chart_t fc;
  fc.flags |= FC_NOEXT;
  fc.create("", fn, NO_ADDRESS, NO_ADDRESS, false);
  intset_t loop = find_loop(fc, ea);
  if (fn == colored_function && loop == colored_loop)
    return;
  // Erase before painting: an address in both loops must be reset, then
  // painted; repainting is never partial.
  erase_colors();
  paint_blocks(fc, loop, LOOP_COLOR);
  colored_loop.swap(loop);
  colored_function = fn;
}

}  // namespace

void update_loop_colors(ea_t ea) {
  colors_stale = false;
  try {
    func_t *fn = get_func(ea);
    if (fn == nullptr) {
      erase_colors();
      colored_function = nullptr;
      return;
    }
    repaint_if_changed(fn, ea);
  } catch (...) {
    // Half an update may be on screen. Forget what was painted for which
    // function, so that the next update repaints whole, and have the next
    // cursor event recompute even where the cursor stays.
    colored_function = nullptr;
    colors_stale = true;
    throw;
  }
}
