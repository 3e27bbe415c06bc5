// The plug-in shell: the descriptor through which the host finds the entries,
// the entries themselves and the two event handlers that drive the painting.
#pragma once

#include "vantro.hpp"

// The address under the cursor at the last cursor event that was acted on.
extern ea_t last_cursor_address;

extern "C" const plugin_t plugin_descriptor;

int plugin_init();
void plugin_term();
void plugin_run(int arg);

// Hook type 0: events 34, 35 and 36 naming the cursor's address mark the
// painting stale.
int on_address_event(void *user_data, int event, va_list args);
// Hook type 1: event 14 always recomputes; event 37 when the cursor moved or
// the painting is stale.
int on_view_event(void *user_data, int event, va_list args);

ea_t get_cursor_address();
void fetch_redraw_routine();
void show_message(const char *format, ...);
