// Every module-wide variable, defined once. The two sets are constructed in
// this order at load and destroyed in the opposite order at unload.
#include "color_painter.hpp"
#include "loop_highlighter.hpp"
#include "plugin.hpp"

ea_t last_cursor_address = NO_ADDRESS;
bool colors_stale = true;
func_t *colored_function = nullptr;
intset_t colored_loop;
easet_t colored_addresses;
redraw_item_t *redraw_item = nullptr;
