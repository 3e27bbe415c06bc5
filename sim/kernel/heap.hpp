// The host heap: every block the host hands out, by who asked for it, so that a
// report after unloading a module shows what it left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sim {

enum class Owner { module, host };

// Bookkeeping must not allocate from the heap it keeps books of.
template <class T>
struct malloc_allocator {
  using value_type = T;
  malloc_allocator() = default;
  template <class U>
  malloc_allocator(const malloc_allocator<U> &) {}
  T *allocate(std::size_t n) {
    void *p = std::malloc(n * sizeof(T));
    if (p == nullptr)
      throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const malloc_allocator<U> &) const {
    return true;
  }
  template <class U>
  bool operator!=(const malloc_allocator<U> &) const {
    return false;
  }
};

struct HeapCounts {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};

struct HeapReport {
  HeapCounts live_module;              // blocks that qalloc & co. handed out, still live
  HeapCounts live_host;                // blocks of the host's own C++ allocations
  std::size_t module_allocations = 0;  // every qalloc/qcalloc/qrealloc that answered a block
  std::size_t failed_allocations = 0;  // answered null on purpose
  std::size_t double_frees = 0;
  std::size_t foreign_frees = 0;  // pointers the heap never handed out
};

class Heap {
 public:
  void *allocate(std::size_t size, Owner owner);
  void *allocate_zeroed(std::size_t n, std::size_t size, Owner owner);
  void *reallocate(void *p, std::size_t size, Owner owner);
  void release(void *p);

  // The module's next allocations succeed `count` times, then answer null
  // until fail_never(). Host allocations never fail.
  void fail_after(std::size_t count) { fail_budget_ = count; }
  void fail_never() { fail_budget_ = std::numeric_limits<std::size_t>::max(); }

  const HeapReport &report() const { return report_; }
  // Counts, cleared of history: for a fresh baseline between scenarios.
  void reset_history();
  bool owns(const void *p) const { return blocks_.count(const_cast<void *>(p)) != 0; }
  std::string describe() const;

 private:
  struct Block {
    std::size_t size;
    Owner owner;
  };
  bool take_budget(Owner owner);
  void account(void *p, std::size_t size, Owner owner);

  using Map = std::unordered_map<void *, Block, std::hash<void *>, std::equal_to<void *>,
                                 malloc_allocator<std::pair<void *const, Block>>>;
  Map blocks_;
  // Recently freed pointers, to tell a double free from a foreign pointer.
  std::unordered_map<void *, bool, std::hash<void *>, std::equal_to<void *>,
                     malloc_allocator<std::pair<void *const, bool>>>
      freed_;
  HeapReport report_;
  std::size_t fail_budget_ = std::numeric_limits<std::size_t>::max();
  mutable std::recursive_mutex mutex_;
};

// The one heap of this process: host operations and the host's operator new.
Heap &host_heap();

}  // namespace sim
