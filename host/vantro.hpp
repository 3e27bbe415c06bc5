// The host's binary interface: types, constants and operations that the module
// reaches Vantro through. Every operation has C linkage so that no name
// mangling ties a module to one compiler.
//
// Never include <windows.h> before this header: it defines a NO_ADDRESS of its
// own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(VANTRO_KERNEL)
#define VANTRO_API __declspec(dllimport)
#elif defined(_WIN32)
#define VANTRO_API __declspec(dllexport)
#else
#define VANTRO_API
#endif

using ea_t = uint32_t;
using bgcolor_t = uint32_t;
using flags_t = uint32_t;

struct func_t;
class flow_chart_t;

using testf_t = bool(flags_t flags, void *ud);
using hook_cb_t = int(void *user_data, int event, va_list args);
using callui_t = intptr_t (*)(int request, ...);
using redraw_item_t = void(ea_t ea);

constexpr ea_t NO_ADDRESS = 0xFFFFFFFF;
constexpr bgcolor_t DEFAULT_COLOR = 0xFFFFFFFF;

// Class of an address, held in bits 0x600 of its flags word.
constexpr flags_t MS_CLASS = 0x600;
constexpr flags_t FF_CODE = 0x600;
constexpr flags_t FF_DATA = 0x400;
constexpr flags_t FF_TAIL = 0x200;
constexpr flags_t FF_UNK = 0x000;

// Option bits of flow_chart_t::flags that the chart builder reads.
constexpr uint32_t FC_PRINT = 0x1;
constexpr uint32_t FC_NOEXT = 0x2;

// Hook types and the events that the module acts on.
constexpr int HT_DATABASE = 0;
constexpr int HT_VIEW = 1;
constexpr int EV_ITEM_REDEFINED = 34;  // ea_t address, ea_t end
constexpr int EV_BYTES_PATCHED = 35;   // ea_t address, uint32_t old value
constexpr int EV_ITEM_RENAMED = 36;    // ea_t address
constexpr int EV_VIEW_ACTIVATED = 14;  // none
constexpr int EV_CURSOR_MOVED = 37;    // none

// User-interface requests through _callui.
constexpr int UI_GET_CURSOR = 10;       // ea_t *out
constexpr int UI_MESSAGE = 21;          // int kind, const char *format, va_list *args
constexpr int UI_GET_REDRAW_ITEM = 40;  // answers a redraw_item_t * or 0
constexpr int MESSAGE_INFO = 2;

// The record through which a host finds a module's entries.
struct plugin_t {
  int interface_version;
  int plugin_flags;
  int (*init_entry)();
  void (*term_entry)();
  void (*run_entry)(int arg);
  const char *aux_text_1;
  const char *aux_text_2;
  const char *display_name;
  const char *aux_text_3;
};

constexpr int PLUGIN_INTERFACE_VERSION = 76;
constexpr int PLUGIN_KEEP = 2;  // plugin_init's answer: keep the module loaded

extern "C" {
VANTRO_API func_t *get_func(ea_t ea);
VANTRO_API int create_flow_chart(flow_chart_t *fc);
VANTRO_API ea_t nextthat(ea_t ea, ea_t maxea, testf_t *testf, void *ud);
VANTRO_API bool set_item_color(ea_t ea, bgcolor_t color);
VANTRO_API bool hook_to_notification_point(int hook_type, hook_cb_t *cb, void *user_data);
VANTRO_API bool unhook_from_notification_point(int hook_type, hook_cb_t *cb, void *user_data);
VANTRO_API void *qalloc(size_t size);
VANTRO_API void qfree(void *p);
VANTRO_API void *qrealloc(void *p, size_t size);
VANTRO_API void *qcalloc(size_t n, size_t size);
VANTRO_API int vantro_checkmem(const char *file, int line);
VANTRO_API extern callui_t _callui;
}
