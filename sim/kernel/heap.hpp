// The host heap: every block the host hands out, by who asked for it, so that a
// report after unloading a module shows what it left behind.
//
// Each block carries a header in front (its size, who asked for it, and a tag
// bound to its address), so allocating and freeing cost O(1) with no global
// index: a pointer whose header does not carry its own tag was never handed
// out here. Blocks that the module frees wait in a bounded quarantine before
// they go back to the C library, so that a second free of one is told apart
// from a foreign pointer; after that a record of the addresses the module
// freed, which no later allocation can forge, still tells them apart.
//
// The module may free only what it was handed: its own blocks, and the
// blocks the host made for containers that the module owns (the chart
// builder's, under a GivenToModule scope). A free of any other host block is
// counted and refused, so a stale pointer never frees what the host uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace sim {

// Who a block is for: the module (qalloc & co.), the host, or the host on
// behalf of the module (a container the module frees; counted as the host's).
enum class Owner { module, host, given };

// While one lives on a thread, the host's C++ allocations on that thread are
// made for the module (Owner::given): the chart builder's containers.
class GivenToModule {
 public:
  GivenToModule() { ++depth(); }
  ~GivenToModule() { --depth(); }
  GivenToModule(const GivenToModule &) = delete;
  GivenToModule &operator=(const GivenToModule &) = delete;
  // The owner of a host allocation made now on this thread.
  static Owner host_owner() { return depth() > 0 ? Owner::given : Owner::host; }

 private:
  static int &depth() {
    thread_local int scopes = 0;
    return scopes;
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
  Heap();
  Heap(const Heap &) = delete;
  Heap &operator=(const Heap &) = delete;

  void *allocate(std::size_t size, Owner owner);
  void *allocate_zeroed(std::size_t n, std::size_t size, Owner owner);
  void *reallocate(void *p, std::size_t size, Owner owner);
  // A free by the module (qfree): checked, then quarantined. A block freed
  // before, or one the module was never handed, is counted and left alone.
  void release(void *p);
  // A free by the host's own operator delete: checked, then given back at once.
  void release_host(void *p);

  // The module's next allocations succeed `count` times, then answer null
  // until fail_never(). Host allocations never fail.
  void fail_after(std::size_t count);
  // The module's next allocations succeed `count` times, the one after answers
  // null, and every later one succeeds again.
  void fail_once(std::size_t count);
  void fail_never();

  // While a module session runs, the module's small blocks come from the
  // chunks below, as the charts' do, rather than from malloc and the
  // quarantine: the same checks, a second free told apart as long.
  void session_started();
  void session_ended();

  // While one lives, its thread holds the module's side of the heap (the
  // failure script, the quarantine, the chunks): the module's blocks and the
  // charts' are made and freed there without taking the lock for each. Any
  // other thread that makes or frees such a block waits until the scope ends,
  // so the thread must not wait for one that may while it holds a scope.
  // Scopes nest.
  class ModuleScope {
   public:
    explicit ModuleScope(Heap &heap) : heap_(heap) { heap_.module_lock_.lock(); }
    ~ModuleScope() { heap_.module_lock_.unlock(); }
    ModuleScope(const ModuleScope &) = delete;
    ModuleScope &operator=(const ModuleScope &) = delete;

   private:
    Heap &heap_;
  };

  HeapReport report() const;
  // Counts, cleared of history: for a fresh baseline between scenarios.
  void reset_history();
  std::string describe() const;

 private:
  enum class Fail { never, after, once };
  struct Header;
  // Counts in a cache line of their own, each written by one thread at a
  // time (with plain stores, no locked instruction) and read by any.
  struct alignas(64) LiveCounts {
    std::atomic<std::size_t> blocks{0};
    std::atomic<std::size_t> bytes{0};
    void add(std::size_t size) {
      blocks.store(blocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    }
    void remove(std::size_t size) {
      blocks.store(blocks.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      bytes.store(bytes.load(std::memory_order_relaxed) - size, std::memory_order_relaxed);
    }
  };
  // The host allocates on several threads: each thread counts its host
  // blocks in a record of its own, so that no two threads share a line. A
  // block may be freed on another thread than the one that made it, so a
  // record may wrap below zero; only the sum of all means anything. Records
  // are never freed: one whose thread ended is taken by the next new thread.
  struct ThreadCounts : LiveCounts {
    std::atomic<bool> in_use{false};
    ThreadCounts *next = nullptr;
  };
  class ThreadRecord;
  ThreadCounts *claim_counts();

  // One module thread at a time: a flag taken with one atomic exchange and
  // given back with a plain store. The module runs on one thread, so it is
  // never waited for; it stays so that two threads never share the
  // quarantine. A thread that holds it already (a ModuleScope) takes it
  // again without the exchange.
  class ModuleLock {
   public:
    void lock() {
      Holding &here = holding();
      if (here.lock != this)
        take();
      ++here.depth;
    }
    void unlock() {
      Holding &here = holding();
      if (--here.depth > 0)
        return;
      here.lock = nullptr;
      taken_.clear(std::memory_order_release);
    }

   private:
    // The lock this thread holds, and how many times over.
    struct Holding {
      const ModuleLock *lock = nullptr;
      unsigned depth = 0;
    };
    static Holding &holding() {
      thread_local Holding here;
      return here;
    }
    // Waits for the flag, then marks this thread its holder.
    void take();
    std::atomic_flag taken_ = ATOMIC_FLAG_INIT;
  };

  bool take_budget(Owner owner);
  // The header of a block that the module may free or grow, or null after
  // counting a double or foreign free. Called with module_lock_ held.
  Header *module_header(void *p);
  // The header of a live block, or null after counting a double or foreign free.
  Header *checked_header(void *p);
  void give_back(Header *header);
  // The counts of a host block made on a thread that has no record of this
  // heap's yet: one claimed, or null for a thread past its end.
  LiveCounts *first_counts();
  // A block of owner's made or given back: to the module's counts, this
  // thread's record, or (past the thread's end) the shared late counts.
  void count(Owner owner, std::size_t size, bool made);

  LiveCounts live_module_;  // written under module_lock_
  std::atomic<ThreadCounts *> thread_counts_{nullptr};  // every record made, newest first
  // Host blocks counted by threads past their end (freed by a static destructor).
  std::atomic<std::size_t> late_blocks_{0}, late_bytes_{0};
  std::atomic<std::size_t> module_allocations_{0};
  std::atomic<std::size_t> failed_allocations_{0};
  std::atomic<std::size_t> double_frees_{0};
  std::atomic<std::size_t> foreign_frees_{0};

  // The module's side: failure injection and the quarantine. The module runs
  // on one thread; the host may allocate on several.
  ModuleLock module_lock_;
  Fail fail_ = Fail::never;
  std::size_t fail_budget_ = 0;
  // Small enough that freed memory comes back to the C library while it is
  // still in the cache; large enough to hold every block of a few updates.
  static constexpr std::size_t QUARANTINE_BLOCKS = 4096;
  static constexpr std::size_t QUARANTINE_BYTES = 1u << 20;
  struct Held {
    Header *header;
    std::size_t size;
  };
  Held *quarantine_;  // a ring of QUARANTINE_BLOCKS entries, from malloc
  std::size_t quarantine_head_ = 0, quarantine_count_ = 0, quarantine_bytes_ = 0;
  // Addresses the module freed and has not been handed since: one bit per
  // BLOCK_ALIGN bytes of each 64 KiB span that such a free touched (1/128 of
  // that span on 64-bit hosts), from malloc, kept for the heap's life. Read
  // and written under module_lock_.
  class FreedRecord;
  FreedRecord *freed_;

  // Blocks made for the module (Owner::given: the charts that every cursor
  // move has built and the module frees; in a session, the module's own)
  // come from chunks, one after another, so that a chart made and freed per move costs no malloc. A
  // chunk the module has freed all of waits in a queue, and is used again
  // only after QUIET_CHUNKS others drained after it: as with the
  // quarantine, an address comes back only after a megabyte of later
  // blocks, so that a late second free of it is still told apart. A block
  // finds its chunk by its address (chunks are aligned to their size).
  // Under module_lock_.
  struct Chunk;
  // A block of `size` for the module, its header filled but for the tag;
  // null when it is too large for chunks.
  Header *chunk_block(std::size_t size);
  void release_chunk_block(Header *header);
  void drained(Chunk *chunk);
  static constexpr std::size_t QUIET_CHUNKS = 4;
  std::size_t sessions_ = 0;
  Chunk *chunk_ = nullptr;  // where blocks are made now
  Chunk *drained_first_ = nullptr, *drained_last_ = nullptr;  // oldest first
  std::size_t drained_count_ = 0;
};

// The one heap of this process: host operations and the host's operator new.
Heap &host_heap();

}  // namespace sim
