/*
 * Connects the host's events to the loop painting. Loading registers two handlers: address events
 * only set a stale mark, while view events read the cursor and do the repainting. They share
 * last_cursor_address and colors_stale, and unloading resets the colours before it unhooks both.
 */
#include "plugin.hpp"

#include "color_painter.hpp"
#include "loop_highlighter.hpp"

#if defined(_WIN32)
#define MODULE_EXPORT  // exported by ordinal from the module's .def file
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace {
const char MODULE_NAME[] = "Colorize loops";
constexpr int PLUGIN_FLAGS = 0x10;
}  // namespace

// Seen by the host; nothing in the module reads it.
extern "C" MODULE_EXPORT const plugin_t plugin_descriptor = {
    PLUGIN_INTERFACE_VERSION,
    PLUGIN_FLAGS,
    plugin_init,
    plugin_term,
    plugin_run,
    nullptr,
    nullptr,
    MODULE_NAME,
    nullptr,
};

// No C++ exception may cross into the host: every entry and handler catches
// everything here and answers what the host expects.

int plugin_init() {
  try {
    // Comes before the hooks, so that the first event to paint can already request redraws.
    fetch_redraw_routine();
    hook_to_notification_point(HT_DATABASE, on_address_event, nullptr);
    hook_to_notification_point(HT_VIEW, on_view_event, nullptr);
  } catch (...) {
  }
  return PLUGIN_KEEP;
}

void plugin_term() {
  try {
    erase_colors();
    unhook_from_notification_point(HT_DATABASE, on_address_event, nullptr);
    unhook_from_notification_point(HT_VIEW, on_view_event, nullptr);
  } catch (...) {
  }
}

void plugin_run(int /*arg*/) {
  try {
    show_message("The colorizer plugin is fully automatic");
  } catch (...) {
  }
}

int on_address_event(void * /*user_data*/, int event, va_list args) {
  if (event != EV_ITEM_REDEFINED && event != EV_BYTES_PATCHED && event != EV_ITEM_RENAMED)
    return 0;
  // Read only after the filter: the three accepted events all carry the address as their first
  // argument.
  const ea_t ea = va_arg(args, ea_t);
  if (ea == last_cursor_address)
    colors_stale = true;
  return 0;
}

int on_view_event(void * /*user_data*/, int event, va_list /*args*/) {
  try {
    if (event == EV_VIEW_ACTIVATED) {
      update_loop_colors(get_cursor_address());
    } else if (event == EV_CURSOR_MOVED) {
      const ea_t cursor = get_cursor_address();
      if (cursor != last_cursor_address || colors_stale) {
        // Recorded before the update; if that throws, colors_stale is set again, so the next
        // cursor event retries even at the same address.
        last_cursor_address = cursor;
        update_loop_colors(cursor);
      }
    }
  } catch (...) {
  }
  return 0;
}

ea_t get_cursor_address() {
  // Remains the answer if the host writes no address.
  ea_t cursor = NO_ADDRESS;
  _callui(UI_GET_CURSOR, &cursor);
  return cursor;
}

void fetch_redraw_routine() {
  const intptr_t routine = _callui(UI_GET_REDRAW_ITEM);
  // On 0 the pointer keeps its null, and notify_redraw then does nothing.
  if (routine != 0)
    redraw_item = reinterpret_cast<redraw_item_t *>(routine);
}

void show_message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The request takes a pointer to the va_list, so args must stay open until the call returns.
  _callui(UI_MESSAGE, MESSAGE_INFO, format, &args);
  va_end(args);
}
