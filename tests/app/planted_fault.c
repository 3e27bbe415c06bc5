/* A fault planted in a copy of the module: its painter's calls to
 * set_item_color come here, and every item at an address ending in 8 that
 * should be painted is skipped. The loop survey must notice. */
#include <stdbool.h>
#include <stdint.h>

bool set_item_color(uint32_t ea, uint32_t color);

bool planted_set_item_color(uint32_t ea, uint32_t color) {
  if (color != 0xFFFFFFFFu && (ea & 0xF) == 0x8)
    return true;
  return set_item_color(ea, color);
}
