/*
 * Replaces the global operator new and delete of the program it is linked into, so that memory
 * taken through them updates one shared set of counters. A block is added by counted after malloc
 * and taken off by release before free. HeapProbe copies the counters when built and reports
 * differences from that copy.
 */
#include "counting_heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "vantro.hpp"

namespace bench {

// Function-local, so it is ready for allocations made by static initialisers in other files.
// Creating it allocates nothing, so operator new cannot re-enter itself here.
HeapCounters &heap_counters() {
  static HeapCounters counters;
  return counters;
}

HeapProbe::HeapProbe()
    : start_allocations_(heap_counters().allocations), start_live_(heap_counters().live_bytes) {
  // The peak restarts from the current live size, so building a probe also resets the peak an
  // earlier, still living probe would report.
  heap_counters().peak_bytes = start_live_;
}

std::size_t HeapProbe::allocations() const {
  return heap_counters().allocations - start_allocations_;
}

std::size_t HeapProbe::peak_extra_bytes() const { return heap_counters().peak_bytes - start_live_; }

std::size_t HeapProbe::live_extra_bytes() const { return heap_counters().live_bytes - start_live_; }

}  // namespace bench

namespace {

// Usable sizes on both sides: what a block really takes, and the same number
// when it is freed, whichever form of delete runs.
void *counted(void *p) {
  // A failed allocation passes through uncounted: allocate then throws, while the nothrow forms
  // return the null.
  if (p == nullptr)
    return nullptr;
  bench::HeapCounters &c = bench::heap_counters();
  ++c.allocations;
  c.live_bytes += malloc_usable_size(p);
  if (c.live_bytes > c.peak_bytes)
    c.peak_bytes = c.live_bytes;
  return p;
}

void *allocate(std::size_t size) {
  void *p = counted(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void *allocate_aligned(std::size_t size, std::size_t align) {
  void *p = nullptr;
  // posix_memalign wants a power of two that is a multiple of the pointer size, so an alignment of
  // 4 becomes 8 on a 64-bit host.
  if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size == 0 ? 1 : size) !=
      0)
    throw std::bad_alloc();
  return counted(p);
}

void release(void *p) noexcept {
  if (p == nullptr)
    return;
  // The size must be read before free, while the block is still valid.
  bench::heap_counters().live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void *operator new(std::size_t size, std::align_val_t al) {
  return allocate_aligned(size, static_cast<std::size_t>(al));
}
void *operator new[](std::size_t size, std::align_val_t al) {
  return allocate_aligned(size, static_cast<std::size_t>(al));
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete(void *p, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release(p); }

// The graph model's destructors run the host's heap check; this host has none.
extern "C" int vantro_checkmem(const char *, int) { return 0; }
