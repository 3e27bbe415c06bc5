#pragma once

#include <memory>
#include <utility>
#include <vector>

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

// Once everything is written and reported: what `owned` holds goes with the
// process instead of a block at a time, a tenth of a second and more on a
// large image. It stays reachable, so no leak is reported of it. Where the
// heap is checked at exit it is freed here, as it would have been.
template <class Owned>
void leave_to_exit(Owned owned) {
  if (heap_checked_at_exit)
    return;
  // Never freed, not even by a static destructor at exit.
  static auto *const left = new std::vector<std::shared_ptr<void>>();
  left->push_back(std::make_shared<Owned>(std::move(owned)));
}

}  // namespace sim::app
