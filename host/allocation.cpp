// The module's allocation routines: every object and container of the module,
// the standard library's own included, lives in the host's heap, because the
// host's chart builder grows containers that the module releases.
//
// Linked into the module only; tests and hosts keep their own allocator.
#include <cstdlib>
#include <new>

#include "vantro.hpp"

namespace {

// qalloc promises the alignment of max_align_t; stronger alignment is taken
// from an over-allocation that keeps the host's pointer in front.
void *aligned_alloc_from_host(std::size_t size, std::size_t align) {
  if (align <= alignof(std::max_align_t))
    return qalloc(size);
  void *raw = qalloc(size + align + sizeof(void *));
  if (raw == nullptr)
    return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void *);
  auto aligned = (start + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  reinterpret_cast<void **>(aligned)[-1] = raw;
  return reinterpret_cast<void *>(aligned);
}

void aligned_free_to_host(void *p, std::size_t align) {
  if (p == nullptr)
    return;
  if (align <= alignof(std::max_align_t)) {
    qfree(p);
    return;
  }
  qfree(reinterpret_cast<void **>(p)[-1]);
}

void *checked(void *p) {
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t size) { return checked(qalloc(size)); }
void *operator new[](std::size_t size) { return checked(qalloc(size)); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return qalloc(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return qalloc(size); }
void operator delete(void *p) noexcept { qfree(p); }
void operator delete[](void *p) noexcept { qfree(p); }
void operator delete(void *p, std::size_t) noexcept { qfree(p); }
void operator delete[](void *p, std::size_t) noexcept { qfree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { qfree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { qfree(p); }

void *operator new(std::size_t size, std::align_val_t al) {
  return checked(aligned_alloc_from_host(size, static_cast<std::size_t>(al)));
}
void *operator new[](std::size_t size, std::align_val_t al) {
  return checked(aligned_alloc_from_host(size, static_cast<std::size_t>(al)));
}
void *operator new(std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
  return aligned_alloc_from_host(size, static_cast<std::size_t>(al));
}
void *operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
  return aligned_alloc_from_host(size, static_cast<std::size_t>(al));
}
void operator delete(void *p, std::align_val_t al) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}
void operator delete[](void *p, std::align_val_t al) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}
void operator delete(void *p, std::size_t, std::align_val_t al) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}
void operator delete[](void *p, std::size_t, std::align_val_t al) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}
void operator delete(void *p, std::align_val_t al, const std::nothrow_t &) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}
void operator delete[](void *p, std::align_val_t al, const std::nothrow_t &) noexcept {
  aligned_free_to_host(p, static_cast<std::size_t>(al));
}

#if defined(__GNUC__) && !defined(_WIN32)
namespace __gnu_cxx {
void __freeres();
}

namespace {
// The runtime's emergency exception pool lives in the host heap too (see
// c_allocation.c); hand it back on unload so that an unloaded module leaves no
// block behind.
__attribute__((destructor)) void release_runtime_pool() { __gnu_cxx::__freeres(); }
}  // namespace
#endif
