// A module for testing the Windows host itself, loaded like colorize_loops.plw.
// Its run entry, by argument:
//   0: shows the stack reservation of the thread it runs on;
//   1: recurses until the stack overflows;
//   2: writes through a null pointer.
// A host must end with a non-zero status on the two faults and never wait in
// a debugger.
#include "vantro.hpp"

// Last: <windows.h> defines a NO_ADDRESS of its own.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // GetCurrentThreadStackLimits
#include <windows.h>

namespace {

int probe_init() { return PLUGIN_KEEP; }
void probe_term() {}

void show(const char *format, ...) {
  va_list args;
  va_start(args, format);
  _callui(UI_MESSAGE, MESSAGE_INFO, format, &args);
  va_end(args);
}

volatile bool keep_going = true;
int *volatile nowhere = nullptr;

// Unbounded on purpose; the volatile frame keeps the compiler from turning
// the recursion into a loop.
int overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return keep_going ? overflow(depth + 1) + frame[0] : depth;
}

void probe_run(int what) {
  if (what == 0) {
    ULONG_PTR bottom = 0, top = 0;
    GetCurrentThreadStackLimits(&bottom, &top);
    show("stack reservation %lu bytes", static_cast<unsigned long>(top - bottom));
  } else if (what == 1) {
    show("depth %d", overflow(0));
  } else if (what == 2) {
    *nowhere = what;
  }
}

}  // namespace

extern "C" const plugin_t plugin_descriptor = {
    PLUGIN_INTERFACE_VERSION,
    0,
    probe_init,
    probe_term,
    probe_run,
    nullptr,
    nullptr,
    "Probe",
    nullptr,
};
