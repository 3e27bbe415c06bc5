#include "heap.hpp"

#include <cstdio>
#include <cstring>

namespace sim {

bool Heap::take_budget(Owner owner) {
  if (owner != Owner::module || fail_budget_ == std::numeric_limits<std::size_t>::max())
    return true;
  if (fail_budget_ == 0) {
    ++report_.failed_allocations;
    return false;
  }
  --fail_budget_;
  return true;
}

void Heap::account(void *p, std::size_t size, Owner owner) {
  blocks_[p] = Block{size, owner};
  freed_.erase(p);
  HeapCounts &live = owner == Owner::module ? report_.live_module : report_.live_host;
  ++live.blocks;
  live.bytes += size;
  if (owner == Owner::module)
    ++report_.module_allocations;
}

void *Heap::allocate(std::size_t size, Owner owner) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!take_budget(owner))
    return nullptr;
  // A zero-byte request still gets a unique block, as operator new needs.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    return nullptr;
  account(p, size, owner);
  return p;
}

void *Heap::allocate_zeroed(std::size_t n, std::size_t size, Owner owner) {
  if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size)
    return nullptr;
  void *p = allocate(n * size, owner);
  if (p != nullptr)
    std::memset(p, 0, n * size);
  return p;
}

void *Heap::reallocate(void *p, std::size_t size, Owner owner) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (p == nullptr)
    return allocate(size, owner);
  auto it = blocks_.find(p);
  if (it == blocks_.end()) {
    ++(freed_.count(p) ? report_.double_frees : report_.foreign_frees);
    return nullptr;
  }
  void *fresh = allocate(size, owner);
  if (fresh == nullptr)
    return nullptr;
  std::memcpy(fresh, p, it->second.size < size ? it->second.size : size);
  release(p);
  return fresh;
}

void Heap::release(void *p) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (p == nullptr)
    return;
  auto it = blocks_.find(p);
  if (it == blocks_.end()) {
    // Never hand such a pointer to free(): it is not ours to release.
    ++(freed_.count(p) ? report_.double_frees : report_.foreign_frees);
    return;
  }
  HeapCounts &live = it->second.owner == Owner::module ? report_.live_module : report_.live_host;
  --live.blocks;
  live.bytes -= it->second.size;
  blocks_.erase(it);
  freed_[p] = true;
  if (freed_.size() > 65536)
    freed_.clear();
  std::free(p);
}

void Heap::reset_history() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  report_.module_allocations = 0;
  report_.failed_allocations = 0;
  report_.double_frees = 0;
  report_.foreign_frees = 0;
}

std::string Heap::describe() const {
  char line[256];
  std::snprintf(line, sizeof line,
                "heap: module blocks live %zu (%zu bytes), module allocations %zu, "
                "double frees %zu, foreign frees %zu",
                report_.live_module.blocks, report_.live_module.bytes, report_.module_allocations,
                report_.double_frees, report_.foreign_frees);
  return line;
}

Heap &host_heap() {
  // Never destroyed: the host's operator delete may run after static
  // destructors.
  static Heap *heap = new (std::malloc(sizeof(Heap))) Heap();
  return *heap;
}

}  // namespace sim
