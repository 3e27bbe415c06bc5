#pragma once

// Whether this build checks the heap at exit (the sanitizers): there every
// block is freed, so that the destructors stay checked too. Elsewhere what a
// process holds once its work is written goes with the process, not a block
// at a time.
#if defined(__SANITIZE_ADDRESS__)
#define SIM_HEAP_CHECKED_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define SIM_HEAP_CHECKED_AT_EXIT 1
#endif
#endif
#ifndef SIM_HEAP_CHECKED_AT_EXIT
#define SIM_HEAP_CHECKED_AT_EXIT 0
#endif

namespace sim::app {

constexpr bool heap_checked_at_exit = SIM_HEAP_CHECKED_AT_EXIT != 0;

}  // namespace sim::app
