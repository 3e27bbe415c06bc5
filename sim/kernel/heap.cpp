#include "heap.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace sim {

namespace {

// Tags bind a header to its block's address and state; a stray pointer's
// "header" matches one only by a 2^-60 accident.
constexpr std::uintptr_t TAG_KEY = static_cast<std::uintptr_t>(0x5bd1e9955bd1e995ull);
constexpr std::uintptr_t STATE_MASK = 0xF;
enum : std::uintptr_t { LIVE_MODULE = 1, LIVE_HOST = 2, FREED = 3 };

std::uintptr_t tag_of(const void *block, std::uintptr_t state) {
  return ((reinterpret_cast<std::uintptr_t>(block) ^ TAG_KEY) & ~STATE_MASK) | state;
}

}  // namespace

// The header takes sixteen bytes in front of the block, so that blocks keep
// malloc's alignment on every platform.
constexpr std::size_t HEADER_ROOM = 16;
// What malloc guarantees: a pointer that is not aligned so was never ours.
constexpr std::uintptr_t BLOCK_ALIGN = 2 * sizeof(void *);

struct Heap::Header {
  std::uintptr_t tag;
  std::size_t size;

  void *block() { return reinterpret_cast<char *>(this) + HEADER_ROOM; }
  static Header *of(void *block) {
    return reinterpret_cast<Header *>(static_cast<char *>(block) - HEADER_ROOM);
  }
  std::uintptr_t state() const { return tag & STATE_MASK; }
  Owner owner() const { return state() == LIVE_MODULE ? Owner::module : Owner::host; }
};

Heap::Heap()
    : quarantine_(static_cast<Held *>(std::calloc(QUARANTINE_BLOCKS, sizeof(Held)))) {
  static_assert(sizeof(Header) <= HEADER_ROOM, "the header fits its room");
}

Heap::LiveCounts &Heap::live(Owner owner) {
  if (owner == Owner::module)
    return live_module_;
  // A block may be freed on another thread than the one that made it: shards
  // may wrap below zero, and only their sum means anything.
  static std::atomic<std::size_t> next_slot{0};
  thread_local const std::size_t slot = next_slot.fetch_add(1) % HOST_SHARDS;
  return live_host_[slot];
}

bool Heap::take_budget(Owner owner) {
  if (owner != Owner::module)
    return true;
  std::lock_guard<std::mutex> lock(module_mutex_);
  if (fail_ == Fail::never)
    return true;
  if (fail_budget_ > 0) {
    --fail_budget_;
    return true;
  }
  if (fail_ == Fail::once)
    fail_ = Fail::never;
  failed_allocations_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Heap::fail_after(std::size_t count) {
  std::lock_guard<std::mutex> lock(module_mutex_);
  fail_ = Fail::after;
  fail_budget_ = count;
}

void Heap::fail_once(std::size_t count) {
  std::lock_guard<std::mutex> lock(module_mutex_);
  fail_ = Fail::once;
  fail_budget_ = count;
}

void Heap::fail_never() {
  std::lock_guard<std::mutex> lock(module_mutex_);
  fail_ = Fail::never;
}

void *Heap::allocate(std::size_t size, Owner owner) {
  if (!take_budget(owner))
    return nullptr;
  if (size > std::numeric_limits<std::size_t>::max() - HEADER_ROOM)
    return nullptr;
  void *raw = std::malloc(HEADER_ROOM + size);
  if (raw == nullptr)
    return nullptr;
  Header *header = static_cast<Header *>(raw);
  header->size = size;
  header->tag = tag_of(header->block(), owner == Owner::module ? LIVE_MODULE : LIVE_HOST);
  LiveCounts &counts = live(owner);
  counts.blocks.fetch_add(1, std::memory_order_relaxed);
  counts.bytes.fetch_add(size, std::memory_order_relaxed);
  if (owner == Owner::module)
    module_allocations_.fetch_add(1, std::memory_order_relaxed);
  return header->block();
}

void *Heap::allocate_zeroed(std::size_t n, std::size_t size, Owner owner) {
  if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size)
    return nullptr;
  void *p = allocate(n * size, owner);
  if (p != nullptr)
    std::memset(p, 0, n * size);
  return p;
}

// The header of a live block, or null after counting a double or foreign free.
Heap::Header *Heap::checked_header(void *p) {
  // A pointer without malloc's alignment was never handed out, and the bytes in
  // front of it need not be readable.
  if (reinterpret_cast<std::uintptr_t>(p) % BLOCK_ALIGN != 0) {
    foreign_frees_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  Header *header = Header::of(p);
  const std::uintptr_t tag = header->tag;
  if (tag == tag_of(p, LIVE_MODULE) || tag == tag_of(p, LIVE_HOST))
    return header;
  // Never hand such a pointer to free(): it is not ours to release.
  (tag == tag_of(p, FREED) ? double_frees_ : foreign_frees_)
      .fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void Heap::give_back(Header *header) {
  LiveCounts &counts = live(header->owner());
  counts.blocks.fetch_sub(1, std::memory_order_relaxed);
  counts.bytes.fetch_sub(header->size, std::memory_order_relaxed);
  header->tag = tag_of(header->block(), FREED);
}

void *Heap::reallocate(void *p, std::size_t size, Owner owner) {
  if (p == nullptr)
    return allocate(size, owner);
  Header *header = checked_header(p);
  if (header == nullptr)
    return nullptr;
  void *fresh = allocate(size, owner);
  if (fresh == nullptr)
    return nullptr;
  std::memcpy(fresh, p, header->size < size ? header->size : size);
  release(p);
  return fresh;
}

void Heap::release(void *p) {
  if (p == nullptr)
    return;
  Header *header = checked_header(p);
  if (header == nullptr)
    return;
  give_back(header);
  if (quarantine_ == nullptr) {
    std::free(header);
    return;
  }
  std::lock_guard<std::mutex> lock(module_mutex_);
  // The oldest blocks leave first, while the quarantine is over either bound.
  while (quarantine_count_ > 0 &&
         (quarantine_count_ == QUARANTINE_BLOCKS || quarantine_bytes_ > QUARANTINE_BYTES)) {
    const std::size_t oldest =
        (quarantine_head_ + QUARANTINE_BLOCKS - quarantine_count_) % QUARANTINE_BLOCKS;
    quarantine_bytes_ -= quarantine_[oldest].size;
    std::free(quarantine_[oldest].header);
    --quarantine_count_;
  }
  quarantine_[quarantine_head_] = Held{header, header->size};
  quarantine_head_ = (quarantine_head_ + 1) % QUARANTINE_BLOCKS;
  ++quarantine_count_;
  quarantine_bytes_ += header->size;
}

void Heap::release_host(void *p) {
  if (p == nullptr)
    return;
  Header *header = checked_header(p);
  if (header == nullptr)
    return;
  give_back(header);
  std::free(header);
}

HeapReport Heap::report() const {
  HeapReport r;
  r.live_module = {live_module_.blocks.load(), live_module_.bytes.load()};
  for (const LiveCounts &shard : live_host_) {
    r.live_host.blocks += shard.blocks.load();
    r.live_host.bytes += shard.bytes.load();
  }
  r.module_allocations = module_allocations_.load();
  r.failed_allocations = failed_allocations_.load();
  r.double_frees = double_frees_.load();
  r.foreign_frees = foreign_frees_.load();
  return r;
}

void Heap::reset_history() {
  module_allocations_ = 0;
  failed_allocations_ = 0;
  double_frees_ = 0;
  foreign_frees_ = 0;
}

std::string Heap::describe() const {
  const HeapReport r = report();
  char line[256];
  std::snprintf(line, sizeof line,
                "heap: module blocks live %zu (%zu bytes), module allocations %zu, "
                "double frees %zu, foreign frees %zu",
                r.live_module.blocks, r.live_module.bytes, r.module_allocations, r.double_frees,
                r.foreign_frees);
  return line;
}

Heap &host_heap() {
  // Never destroyed: the host's operator delete may run after static
  // destructors.
  static Heap *heap = new (std::malloc(sizeof(Heap))) Heap();
  return *heap;
}

}  // namespace sim
