#include "color_painter.hpp"

void paint_block(const basic_block_t &block, bgcolor_t color) {
  ea_t ea = block.start;
  while (ea < block.end) {
    // Record before colouring: if recording fails for want of memory, no
    // colour is left on screen that erase_colors would not know of.
    if (color != DEFAULT_COLOR)
      colored_addresses.insert(ea);
    set_item_color(ea, color);
    notify_redraw(ea);
    const ea_t next = nextthat(ea, block.end, is_code_head, nullptr);
    // A host that answers an address at or below ea would walk forever.
    if (next <= ea)
      break;
    ea = next;
  }
}

void paint_blocks(const flow_chart_t &fc, const intset_t &blocks, bgcolor_t color) {
  for (int n : blocks)
    paint_block(fc.blocks[n], color);
}

void erase_colors() {
  if (colored_addresses.empty())
    return;
  for (ea_t ea : colored_addresses) {
    set_item_color(ea, DEFAULT_COLOR);
    notify_redraw(ea);
  }
  colored_addresses.clear();
}

void notify_redraw(ea_t ea) {
  if (redraw_item != nullptr)
    redraw_item(ea);
}

bool is_code_head(flags_t flags, void * /*ud*/) { return (flags & MS_CLASS) == FF_CODE; }
