// The host's own C++ allocations go to the host heap, because the chart
// builder grows containers that the module's destructors release.
#include <new>

#include "heap.hpp"

namespace {
// Serves the two throwing forms: the heap's null becomes the std::bad_alloc that a plain new must
// throw. The owner is asked for on each call, so the same new makes a given block inside a
// GivenToModule scope and a host block outside one.
void *host_block(std::size_t size) {
  void *p = sim::host_heap().allocate(size, sim::GivenToModule::host_owner());
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}
}  // namespace

void *operator new(std::size_t size) { return host_block(size); }
void *operator new[](std::size_t size) { return host_block(size); }
// Skips host_block, since an exception leaving a noexcept function would end the program.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return sim::host_heap().allocate(size, sim::GivenToModule::host_owner());
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return sim::host_heap().allocate(size, sim::GivenToModule::host_owner());
}
void operator delete(void *p) noexcept { sim::host_heap().release_host(p); }
void operator delete[](void *p) noexcept { sim::host_heap().release_host(p); }
// The size goes unused, as each block's header already holds it.
void operator delete(void *p, std::size_t) noexcept { sim::host_heap().release_host(p); }
void operator delete[](void *p, std::size_t) noexcept { sim::host_heap().release_host(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { sim::host_heap().release_host(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { sim::host_heap().release_host(p); }
