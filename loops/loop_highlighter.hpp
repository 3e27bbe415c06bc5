// Turns an address into painted colours: the loop around it, repainted only
// when the function or the loop's block numbers differ from what is painted.
#pragma once

#include "loop_types.hpp"
#include "vantro.hpp"

// The function whose loop was painted last (compared by identity only), and
// that loop's block numbers.
extern func_t *colored_function;
extern intset_t colored_loop;
// Set when an address event may have changed what the cursor's loop is.
extern bool colors_stale;

void update_loop_colors(ea_t ea);
