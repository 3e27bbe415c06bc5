// The host operations with C linkage, exported from the host's executable (or
// its kernel library) so that a loaded module resolves them. Without a current
// kernel they answer as an empty host would.
#include <cstdarg>

#include "kernel.hpp"

using sim::current_kernel;

namespace {

// Turns the variable arguments of a _callui call into a va_list, which Kernel::callui reads
// according to the request. The kernel is checked before va_start, so the early return leaves no
// list open.
intptr_t dispatch_ui(int request, ...) {
  sim::Kernel *k = current_kernel();
  if (k == nullptr)
    return 0;
  va_list args;
  va_start(args, request);
  // Kept in a local because va_end must run before the return.
  const intptr_t answer = k->callui(request, args);
  va_end(args);
  return answer;
}

}  // namespace

extern "C" {

VANTRO_API callui_t _callui = dispatch_ui;

VANTRO_API func_t *get_func(ea_t ea) {
  sim::Kernel *k = current_kernel();
  return k ? k->get_func(ea) : nullptr;
}

VANTRO_API int create_flow_chart(flow_chart_t *fc) {
  sim::Kernel *k = current_kernel();
  return k ? k->create_flow_chart(fc) : 0;
}

// Without a kernel the answer is NO_ADDRESS, not 0, so it reads as a search that found nothing.
VANTRO_API ea_t nextthat(ea_t ea, ea_t maxea, testf_t *testf, void *ud) {
  sim::Kernel *k = current_kernel();
  return k ? k->nextthat(ea, maxea, testf, ud) : NO_ADDRESS;
}

VANTRO_API bool set_item_color(ea_t ea, bgcolor_t color) {
  sim::Kernel *k = current_kernel();
  return k ? k->set_item_color(ea, color) : false;
}

VANTRO_API bool hook_to_notification_point(int hook_type, hook_cb_t *cb, void *user_data) {
  sim::Kernel *k = current_kernel();
  return k ? k->hook(hook_type, cb, user_data) : false;
}

VANTRO_API bool unhook_from_notification_point(int hook_type, hook_cb_t *cb, void *user_data) {
  sim::Kernel *k = current_kernel();
  return k ? k->unhook(hook_type, cb, user_data) : false;
}

// The allocation calls go straight to the process's heap and need no current kernel, so a block
// can outlive the kernel it was made under.
VANTRO_API void *qalloc(size_t size) { return sim::host_heap().allocate(size, sim::Owner::module); }

// Uses release, not release_host: the module's frees are checked against what it was handed, then
// quarantined.
VANTRO_API void qfree(void *p) { sim::host_heap().release(p); }

VANTRO_API void *qrealloc(void *p, size_t size) {
  return sim::host_heap().reallocate(p, size, sim::Owner::module);
}

VANTRO_API void *qcalloc(size_t n, size_t size) {
  return sim::host_heap().allocate_zeroed(n, size, sim::Owner::module);
}

VANTRO_API int vantro_checkmem(const char *file, int line) {
  sim::Kernel *k = current_kernel();
  return k ? k->checkmem(file, line) : 0;
}

}  // extern "C"
