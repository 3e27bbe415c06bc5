// Paints the instructions of basic blocks through the host, remembers every
// painted address and resets them all on request.
#pragma once

#include "gdl.hpp"
#include "loop_types.hpp"

constexpr bgcolor_t LOOP_COLOR = 0xC0FFFF;

// Every address painted with a colour other than DEFAULT_COLOR since the last
// erase_colors; the painter's whole memory of the screen.
extern easet_t colored_addresses;
// The host's per-address redraw routine, or null when it offers none.
extern redraw_item_t *redraw_item;

// Colours the block's first address and every later instruction head below its
// end, each followed by its redraw request.
void paint_block(const basic_block_t &block, bgcolor_t color);
// paint_block for each listed block, in ascending block number.
void paint_blocks(const flow_chart_t &fc, const intset_t &blocks, bgcolor_t color);
// Gives every recorded address DEFAULT_COLOR back, in ascending order.
void erase_colors();
void notify_redraw(ea_t ea);
// nextthat's predicate: the first byte of an instruction.
bool is_code_head(flags_t flags, void *ud);
