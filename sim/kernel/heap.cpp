#include "heap.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace sim {

namespace {

// Tags bind a header to its block's address and state; a stray pointer's
// "header" matches one only by a 2^-60 accident.
constexpr std::uintptr_t TAG_KEY = static_cast<std::uintptr_t>(0x5bd1e9955bd1e995ull);
constexpr std::uintptr_t STATE_MASK = 0xF;
// LIVE_GIVEN: the host's, made for a container that the module frees;
// LIVE_CHUNK the same, made in a chunk; LIVE_MODULE_CHUNK the module's own,
// made in a chunk.
enum : std::uintptr_t {
  LIVE_MODULE = 1,
  LIVE_HOST = 2,
  FREED = 3,
  LIVE_GIVEN = 4,
  LIVE_CHUNK = 5,
  LIVE_MODULE_CHUNK = 6,
};

std::uintptr_t tag_of(const void *block, std::uintptr_t state) {
  return ((reinterpret_cast<std::uintptr_t>(block) ^ TAG_KEY) & ~STATE_MASK) | state;
}

}  // namespace

// The header takes sixteen bytes in front of the block, so that blocks keep
// malloc's alignment on every platform.
constexpr std::size_t HEADER_ROOM = 16;
// What malloc guarantees: a pointer that is not aligned so was never ours.
constexpr std::uintptr_t BLOCK_ALIGN = 2 * sizeof(void *);

// A set of block addresses kept in bitmaps of 64 KiB spans, themselves in an
// open-addressed table; all from malloc, since the host's operator new ends
// in this heap.
class Heap::FreedRecord {
 public:
  FreedRecord() = default;
  FreedRecord(const FreedRecord &) = delete;
  FreedRecord &operator=(const FreedRecord &) = delete;

  bool contains(const void *block) const {
    const std::uint64_t *bits = bits_of(span_of(block));
    return bits != nullptr && (bits[bit_of(block) / 64] >> (bit_of(block) % 64) & 1) != 0;
  }
  // False when memory for the record ran out: the address is not recorded.
  bool add(const void *block) {
    std::uint64_t *bits = bits_of(span_of(block));
    if (bits == nullptr) {
      Span *span = find_or_make(span_of(block));
      if (span == nullptr)
        return false;
      bits = span->bits;
    }
    bits[bit_of(block) / 64] |= std::uint64_t(1) << (bit_of(block) % 64);
    return true;
  }
  void remove(const void *block) {
    if (std::uint64_t *bits = bits_of(span_of(block)))
      bits[bit_of(block) / 64] &= ~(std::uint64_t(1) << (bit_of(block) % 64));
  }

 private:
  static constexpr unsigned SPAN_BITS = 16;
  static constexpr std::size_t BITS_PER_SPAN = (std::size_t(1) << SPAN_BITS) / BLOCK_ALIGN;
  struct Span {
    std::uintptr_t key;  // the span's number plus one; 0 is a free slot
    std::uint64_t *bits;
  };
  static std::uintptr_t span_of(const void *block) {
    return (reinterpret_cast<std::uintptr_t>(block) >> SPAN_BITS) + 1;
  }
  static std::size_t bit_of(const void *block) {
    return (reinterpret_cast<std::uintptr_t>(block) & ((std::uintptr_t(1) << SPAN_BITS) - 1)) /
           BLOCK_ALIGN;
  }
  // A span's bits, or null when it has none yet. Blocks come and go in runs
  // within a span: the last span found is tried first (its bits never move).
  std::uint64_t *bits_of(std::uintptr_t key) const {
    if (key == last_key_)
      return last_bits_;
    const Span *span = find(key);
    if (span == nullptr)
      return nullptr;
    last_key_ = key;
    last_bits_ = span->bits;
    return span->bits;
  }
  static std::size_t slot_for(std::uintptr_t key, std::size_t capacity) {
    return static_cast<std::size_t>(key * 0x9E3779B97F4A7C15ull >> 7) & (capacity - 1);
  }
  std::size_t slot_of(std::uintptr_t key) const { return slot_for(key, capacity_); }
  Span *find(std::uintptr_t key) const {
    if (capacity_ == 0)
      return nullptr;
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) & (capacity_ - 1)) {
      if (slots_[slot].key == key)
        return &slots_[slot];
      if (slots_[slot].key == 0)
        return nullptr;
    }
  }
  Span *find_or_make(std::uintptr_t key) {
    if (Span *span = find(key))
      return span;
    if (2 * (used_ + 1) > capacity_ && !grow())
      return nullptr;
    auto *bits = static_cast<std::uint64_t *>(std::calloc(BITS_PER_SPAN / 64, sizeof(std::uint64_t)));
    if (bits == nullptr)
      return nullptr;
    std::size_t slot = slot_of(key);
    while (slots_[slot].key != 0)
      slot = (slot + 1) & (capacity_ - 1);
    slots_[slot] = Span{key, bits};
    ++used_;
    return &slots_[slot];
  }
  bool grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    auto *slots = static_cast<Span *>(std::calloc(capacity, sizeof(Span)));
    if (slots == nullptr)
      return false;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key == 0)
        continue;
      std::size_t slot = slot_for(slots_[i].key, capacity);
      while (slots[slot].key != 0)
        slot = (slot + 1) & (capacity - 1);
      slots[slot] = slots_[i];
    }
    std::free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  Span *slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t used_ = 0;
  // The span bits_of found last (0: none; a key is never 0).
  mutable std::uintptr_t last_key_ = 0;
  mutable std::uint64_t *last_bits_ = nullptr;
};

// Chunks of 256 KiB; a block of more than an eighth of one is malloc's.
constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 18;
constexpr std::size_t CHUNK_LARGEST = CHUNK_BYTES / 8;

struct Heap::Chunk {
  void *raw;         // what malloc answered, twice the chunk's size
  std::size_t live;  // blocks made here and not freed
  std::size_t used;  // bytes from the chunk's start, this record's room included
  Chunk *next;       // in the queue of drained chunks
  // The room of this record at a chunk's start, keeping blocks aligned.
  static constexpr std::size_t ROOM = 32;
  static Chunk *of(const void *header) {
    return reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(header) &
                                     ~(std::uintptr_t(CHUNK_BYTES) - 1));
  }
};

struct Heap::Header {
  std::uintptr_t tag;
  std::size_t size;

  void *block() { return reinterpret_cast<char *>(this) + HEADER_ROOM; }
  static Header *of(void *block) {
    return reinterpret_cast<Header *>(static_cast<char *>(block) - HEADER_ROOM);
  }
  std::uintptr_t state() const { return tag & STATE_MASK; }
  Owner owner() const {
    return state() == LIVE_MODULE || state() == LIVE_MODULE_CHUNK ? Owner::module : Owner::host;
  }
  bool in_chunk() const { return state() == LIVE_CHUNK || state() == LIVE_MODULE_CHUNK; }
};

Heap::Heap()
    : quarantine_(static_cast<Held *>(std::calloc(QUARANTINE_BLOCKS, sizeof(Held)))),
      freed_(static_cast<FreedRecord *>(std::malloc(sizeof(FreedRecord)))) {
  if (freed_ != nullptr)
    new (freed_) FreedRecord();
  static_assert(sizeof(Header) <= HEADER_ROOM, "the header fits its room");
  static_assert(sizeof(Chunk) <= Chunk::ROOM, "a chunk's record fits its room");
}

namespace {

// What this thread counts host blocks in. Trivially destructible, so that it
// stays readable while the thread's other destructors run.
struct ThisThread {
  const void *heap = nullptr;
  void *counts = nullptr;
  bool ended = false;
};
thread_local ThisThread this_thread;

}  // namespace

// Hands the thread's record back when the thread ends, for the next new one.
class Heap::ThreadRecord {
 public:
  ThreadRecord() = default;
  ~ThreadRecord() {
    if (this_thread.counts != nullptr)
      static_cast<ThreadCounts *>(this_thread.counts)->in_use.store(false,
                                                                    std::memory_order_release);
    this_thread.counts = nullptr;
    this_thread.ended = true;
  }
};

void Heap::ModuleLock::take() {
  while (taken_.test_and_set(std::memory_order_acquire))
    std::this_thread::yield();
  holding().lock = this;
}

Heap::ThreadCounts *Heap::claim_counts() {
  for (ThreadCounts *c = thread_counts_.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    bool free = false;
    if (c->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel))
      return c;
  }
  // From malloc (the host's operator new ends in this heap), aligned to its
  // cache line by hand; never freed, so the start malloc gave is not kept.
  void *raw = std::malloc(sizeof(ThreadCounts) + alignof(ThreadCounts) - 1);
  if (raw == nullptr)
    return nullptr;
  const std::uintptr_t line = alignof(ThreadCounts);
  void *room =
      reinterpret_cast<void *>((reinterpret_cast<std::uintptr_t>(raw) + line - 1) & ~(line - 1));
  ThreadCounts *fresh = new (room) ThreadCounts();
  fresh->in_use.store(true, std::memory_order_relaxed);
  fresh->next = thread_counts_.load(std::memory_order_relaxed);
  while (!thread_counts_.compare_exchange_weak(fresh->next, fresh, std::memory_order_acq_rel)) {
  }
  return fresh;
}

Heap::LiveCounts *Heap::first_counts() {
  if (this_thread.ended)
    return nullptr;
  if (this_thread.counts != nullptr)  // another heap's: give it back first
    static_cast<ThreadCounts *>(this_thread.counts)->in_use.store(false, std::memory_order_release);
  this_thread.counts = claim_counts();
  this_thread.heap = this;
  thread_local ThreadRecord handed_back_at_exit;
  (void)handed_back_at_exit;
  return static_cast<ThreadCounts *>(this_thread.counts);
}

void Heap::count(Owner owner, std::size_t size, bool made) {
  LiveCounts *counts = owner == Owner::module ? &live_module_
                       : this_thread.heap == this && this_thread.counts != nullptr
                           ? static_cast<ThreadCounts *>(this_thread.counts)
                           : first_counts();
  if (counts != nullptr) {
    made ? counts->add(size) : counts->remove(size);
    return;
  }
  // A thread past its end, or no memory for a record: the shared counts.
  if (made) {
    late_blocks_.fetch_add(1, std::memory_order_relaxed);
    late_bytes_.fetch_add(size, std::memory_order_relaxed);
  } else {
    late_blocks_.fetch_sub(1, std::memory_order_relaxed);
    late_bytes_.fetch_sub(size, std::memory_order_relaxed);
  }
}

bool Heap::take_budget(Owner owner) {
  if (owner != Owner::module)
    return true;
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
  std::lock_guard<ModuleLock> lock(module_lock_);
  fail_ = Fail::after;
  fail_budget_ = count;
}

void Heap::fail_once(std::size_t count) {
  std::lock_guard<ModuleLock> lock(module_lock_);
  fail_ = Fail::once;
  fail_budget_ = count;
}

void Heap::session_started() {
  std::lock_guard<ModuleLock> lock(module_lock_);
  ++sessions_;
}

void Heap::session_ended() {
  std::lock_guard<ModuleLock> lock(module_lock_);
  if (sessions_ > 0)
    --sessions_;
}

void Heap::fail_never() {
  std::lock_guard<ModuleLock> lock(module_lock_);
  fail_ = Fail::never;
}

void *Heap::allocate(std::size_t size, Owner owner) {
  if (size > std::numeric_limits<std::size_t>::max() - HEADER_ROOM)
    return nullptr;
  if (owner == Owner::host) {
    // The host's own blocks take no lock (the host allocates on several
    // threads) and never fail on purpose.
    auto *header = static_cast<Header *>(std::malloc(HEADER_ROOM + size));
    if (header == nullptr)
      return nullptr;
    header->size = size;
    header->tag = tag_of(header->block(), LIVE_HOST);
    count(owner, size, true);
    return header->block();
  }
  std::lock_guard<ModuleLock> lock(module_lock_);
  if (!take_budget(owner))
    return nullptr;
  // The module's own blocks join them in a session without a failure
  // script (one fails by count, and the count is the same either way).
  const bool chunked =
      owner == Owner::given || (sessions_ > 0 && fail_ == Fail::never);
  Header *header = chunked ? chunk_block(size) : nullptr;
  std::uintptr_t state = owner == Owner::module ? LIVE_MODULE_CHUNK : LIVE_CHUNK;
  if (header == nullptr) {
    header = static_cast<Header *>(std::malloc(HEADER_ROOM + size));
    if (header == nullptr)
      return nullptr;
    header->size = size;
    state = owner == Owner::module ? LIVE_MODULE : LIVE_GIVEN;
  }
  header->tag = tag_of(header->block(), state);
  // Handed to the module again: a later free of it is its first.
  if (freed_ != nullptr)
    freed_->remove(header->block());
  count(owner, size, true);
  if (owner == Owner::module)  // under the module lock: one writer
    module_allocations_.store(module_allocations_.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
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

Heap::Header *Heap::module_header(void *p) {
  // Freed by the module and not handed to it since: its memory may hold a
  // host block now, or no longer be mapped, so its header is not read. (A
  // pointer without malloc's alignment is foreign, whatever shares its bit.)
  const bool aligned = reinterpret_cast<std::uintptr_t>(p) % BLOCK_ALIGN == 0;
  if (aligned && freed_ != nullptr && freed_->contains(p)) {
    double_frees_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  Header *header = checked_header(p);
  if (header == nullptr || header->state() != LIVE_HOST)
    return header;
  // A host block that the module was never handed.
  foreign_frees_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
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
  if (tag == tag_of(p, LIVE_MODULE) || tag == tag_of(p, LIVE_HOST) || tag == tag_of(p, LIVE_GIVEN) ||
      tag == tag_of(p, LIVE_CHUNK) || tag == tag_of(p, LIVE_MODULE_CHUNK))
    return header;
  // Never hand such a pointer to free(): it is not ours to release.
  (tag == tag_of(p, FREED) ? double_frees_ : foreign_frees_)
      .fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void Heap::give_back(Header *header) {
  count(header->owner(), header->size, false);
  header->tag = tag_of(header->block(), FREED);
}

void *Heap::reallocate(void *p, std::size_t size, Owner owner) {
  if (p == nullptr)
    return allocate(size, owner);
  std::size_t old_size = 0;
  {
    std::lock_guard<ModuleLock> lock(module_lock_);
    Header *header = module_header(p);
    if (header == nullptr)
      return nullptr;
    old_size = header->size;
  }
  void *fresh = allocate(size, owner);
  if (fresh == nullptr)
    return nullptr;
  std::memcpy(fresh, p, old_size < size ? old_size : size);
  release(p);
  return fresh;
}

void Heap::release(void *p) {
  if (p == nullptr)
    return;
  std::lock_guard<ModuleLock> lock(module_lock_);
  Header *header = module_header(p);
  if (header == nullptr)
    return;
  const bool in_chunk = header->in_chunk();
  give_back(header);
  if (freed_ != nullptr)
    freed_->add(p);
  if (in_chunk) {
    // Its header says FREED until the chunk is used again, and the record
    // above tells a second free apart after that: no quarantine needed.
    release_chunk_block(header);
    return;
  }
  if (quarantine_ == nullptr) {
    std::free(header);
    return;
  }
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
  if (header->owner() == Owner::module || header->in_chunk()) {
    // The module's counts and the chunks have one writer at a time: whoever
    // holds the lock.
    std::lock_guard<ModuleLock> lock(module_lock_);
    if (header->in_chunk()) {
      give_back(header);
      release_chunk_block(header);
      return;
    }
    give_back(header);
  } else {
    give_back(header);
  }
  std::free(header);
}

Heap::Header *Heap::chunk_block(std::size_t size) {
  const std::size_t room = HEADER_ROOM + ((size + HEADER_ROOM - 1) & ~(HEADER_ROOM - 1));
  if (size > CHUNK_LARGEST)
    return nullptr;
  if (chunk_ == nullptr || chunk_->used + room > CHUNK_BYTES) {
    Chunk *next = nullptr;
    if (drained_count_ > QUIET_CHUNKS) {
      next = drained_first_;
      drained_first_ = next->next;
      if (drained_first_ == nullptr)
        drained_last_ = nullptr;
      --drained_count_;
    } else {
      void *raw = std::malloc(2 * CHUNK_BYTES);
      if (raw == nullptr)
        return nullptr;
      // The aligned chunk inside the twice-as-large block, found from its
      // address alone (the bytes there are not read).
      const std::uintptr_t inside = reinterpret_cast<std::uintptr_t>(raw) + CHUNK_BYTES - 1;
      next = reinterpret_cast<Chunk *>(inside & ~(std::uintptr_t(CHUNK_BYTES) - 1));
      next->raw = raw;
    }
    Chunk *left = chunk_;
    next->live = 0;
    next->used = Chunk::ROOM;
    next->next = nullptr;
    chunk_ = next;
    // The chunk left behind drains when the last of its blocks goes.
    if (left != nullptr && left->live == 0)
      drained(left);
  }
  Header *header = reinterpret_cast<Header *>(reinterpret_cast<char *>(chunk_) + chunk_->used);
  chunk_->used += room;
  ++chunk_->live;
  header->size = size;
  return header;
}

void Heap::release_chunk_block(Header *header) {
  Chunk *chunk = Chunk::of(header);
  if (--chunk->live == 0 && chunk != chunk_)
    drained(chunk);
}

void Heap::drained(Chunk *chunk) {
  chunk->next = nullptr;
  if (drained_last_ != nullptr)
    drained_last_->next = chunk;
  else
    drained_first_ = chunk;
  drained_last_ = chunk;
  // More than the quiet ones and one to take: the oldest goes back.
  if (++drained_count_ > QUIET_CHUNKS + 2) {
    Chunk *oldest = drained_first_;
    drained_first_ = oldest->next;
    --drained_count_;
    std::free(oldest->raw);
  }
}

HeapReport Heap::report() const {
  HeapReport r;
  r.live_module = {live_module_.blocks.load(), live_module_.bytes.load()};
  r.live_host = {late_blocks_.load(), late_bytes_.load()};
  for (const ThreadCounts *c = thread_counts_.load(std::memory_order_acquire); c != nullptr;
       c = c->next) {
    r.live_host.blocks += c->blocks.load(std::memory_order_relaxed);
    r.live_host.bytes += c->bytes.load(std::memory_order_relaxed);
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
