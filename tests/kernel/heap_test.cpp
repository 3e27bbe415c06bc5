// The host heap tells the module's double and foreign frees apart from its
// good ones, however long ago the block was freed and whoever uses its memory
// now, and never frees a block that the module does not own.
#include "heap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool malloc_reuses_at_once = false;  // the sanitizer's own quarantine delays reuse
#else
constexpr bool malloc_reuses_at_once = true;
#endif

constexpr std::size_t block_size = 48;
// More frees than the quarantine holds.
constexpr std::size_t other_frees = 4096;

struct Counts {
  std::size_t double_frees, foreign_frees;
};

Counts counts() {
  const sim::HeapReport r = sim::host_heap().report();
  return {r.double_frees, r.foreign_frees};
}

// The module frees `count` blocks of another size, so that the quarantine
// gives back what it held earlier, oldest first.
void free_others(std::size_t count) {
  sim::Heap &heap = sim::host_heap();
  for (std::size_t i = 0; i < count; ++i)
    heap.release(heap.allocate(2 * block_size, sim::Owner::module));
}

// Blocks of block_size for `owner` until one lands at `at` (kept) or a few
// dozen did not; every other one is given back.
void *block_at(void *at, sim::Owner owner) {
  sim::Heap &heap = sim::host_heap();
  std::vector<void *> missed;
  void *found = nullptr;
  while (found == nullptr && missed.size() < 64) {
    void *p = heap.allocate(block_size, owner);
    if (p == at)
      found = p;
    else
      missed.push_back(p);
  }
  for (void *p : missed)
    owner == sim::Owner::module ? heap.release(p) : heap.release_host(p);
  return found;
}

TEST(Heap, DoubleFreeWhileQuarantinedIsCounted) {
  sim::Heap &heap = sim::host_heap();
  const Counts before = counts();
  void *p = heap.allocate(block_size, sim::Owner::module);
  heap.release(p);
  heap.release(p);
  EXPECT_EQ(counts().double_frees, before.double_frees + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees);
}

// The block leaves the quarantine, malloc hands its memory to the host, and
// the module frees its stale pointer: counted, and the host's block lives on.
TEST(Heap, DoubleFreeAfterEvictionSparesTheHostBlockThere) {
  sim::Heap &heap = sim::host_heap();
  const Counts before = counts();
  const std::size_t host_blocks = heap.report().live_host.blocks;
  void *stale = heap.allocate(block_size, sim::Owner::module);
  heap.release(stale);
  free_others(other_frees);
  void *host = block_at(stale, sim::Owner::host);
  if (malloc_reuses_at_once) {
    ASSERT_NE(host, nullptr) << "malloc did not hand the evicted block to the host";
  }
  heap.release(stale);
  EXPECT_EQ(counts().double_frees, before.double_frees + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees);
  if (host != nullptr) {
    EXPECT_EQ(heap.report().live_host.blocks, host_blocks + 1) << "the host's block was freed";
    // Still the host's: malloc must not hand the same memory out again.
    void *next = heap.allocate(block_size, sim::Owner::host);
    EXPECT_NE(next, host);
    heap.release_host(next);
    heap.release_host(host);
    EXPECT_EQ(counts().foreign_frees, before.foreign_frees) << "the host's block lost its tag";
  }
}

// The same memory handed to the module again is the module's: one free of it
// is a good one, the second a double.
TEST(Heap, BlockHandedToTheModuleAgainFreesOnce) {
  sim::Heap &heap = sim::host_heap();
  const Counts before = counts();
  void *first = heap.allocate(block_size, sim::Owner::module);
  heap.release(first);
  free_others(other_frees);
  void *again = block_at(first, sim::Owner::module);
  if (malloc_reuses_at_once) {
    ASSERT_NE(again, nullptr) << "malloc did not hand the evicted block back";
  }
  if (again != nullptr) {
    heap.release(again);
    EXPECT_EQ(counts().double_frees, before.double_frees);
    heap.release(again);
  } else {
    heap.release(first);
  }
  EXPECT_EQ(counts().double_frees, before.double_frees + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees);
}

// Host blocks: the module frees those made for it (the chart builder's) and
// no other; a pointer that was never a block is foreign. A heap of its own:
// in the shared one, malloc may hand the host a block where the module freed
// one in an earlier test, and the module's free of it is then a second free
// of its stale pointer, rightly.
TEST(Heap, ModuleFreesOnlyWhatItWasHanded) {
  static sim::Heap heap;
  const auto counts = [] {
    const sim::HeapReport r = heap.report();
    return Counts{r.double_frees, r.foreign_frees};
  };
  const Counts before = counts();
  const std::size_t host_blocks = heap.report().live_host.blocks;
  void *given = nullptr;
  {
    sim::GivenToModule scope;
    EXPECT_EQ(sim::GivenToModule::host_owner(), sim::Owner::given);
    given = heap.allocate(block_size, sim::GivenToModule::host_owner());
  }
  EXPECT_EQ(sim::GivenToModule::host_owner(), sim::Owner::host);
  heap.release(given);
  EXPECT_EQ(counts().double_frees, before.double_frees);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees);

  void *host = heap.allocate(block_size, sim::Owner::host);
  heap.release(host);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees + 1);
  EXPECT_EQ(heap.report().live_host.blocks, host_blocks + 1) << "the module freed a host block";
  heap.release_host(host);

  alignas(16) static char not_a_block[64];
  heap.release(not_a_block + 16);
  heap.release(not_a_block + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees + 3);
  EXPECT_EQ(counts().double_frees, before.double_frees);

  // Inside a block the module freed: foreign, not a second free of it.
  void *freed = heap.allocate(block_size, sim::Owner::module);
  heap.release(freed);
  heap.release(static_cast<char *>(freed) + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees + 4);
  EXPECT_EQ(counts().double_frees, before.double_frees);
}

// qrealloc of a freed pointer is the same fault as a second free, and grows
// nothing.
TEST(Heap, ReallocateAfterFreeIsADoubleFree) {
  sim::Heap &heap = sim::host_heap();
  const Counts before = counts();
  void *p = heap.allocate(block_size, sim::Owner::module);
  heap.release(p);
  free_others(other_frees);
  EXPECT_EQ(heap.reallocate(p, 2 * block_size, sim::Owner::module), nullptr);
  EXPECT_EQ(counts().double_frees, before.double_frees + 1);
}

// Host blocks are counted per thread: whichever thread makes a block and
// whichever frees it, and however many threads come and go (their records
// passed on), the live count comes back to where it was.
TEST(Heap, HostCountsSumAcrossThreads) {
  sim::Heap &heap = sim::host_heap();
  struct Case {
    const char *name;
    unsigned threads;
    bool freed_elsewhere;  // the blocks go back on the main thread
  };
  const Case cases[] = {
      {"one thread frees its own", 1, false},
      {"many threads free their own", 8, false},
      {"many threads, freed on the main one", 8, true},
      {"more threads than ever at once", 40, true},
  };
  for (const Case &c : cases) {
    // The test's own containers are host blocks too: made before counting.
    std::vector<std::vector<void *>> made(c.threads);
    for (std::vector<void *> &blocks : made)
      blocks.reserve(100);
    std::vector<std::thread> threads;
    threads.reserve(c.threads);
    const sim::HeapCounts before = heap.report().live_host;
    for (unsigned t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 100; ++i)
          made[t].push_back(heap.allocate(block_size + i, sim::Owner::host));
        if (!c.freed_elsewhere)
          for (void *p : made[t])
            heap.release_host(p);
      });
    for (std::thread &t : threads)
      t.join();
    if (c.freed_elsewhere) {
      const sim::HeapCounts live = heap.report().live_host;
      EXPECT_EQ(live.blocks, before.blocks + 100 * c.threads) << c.name;
      for (const std::vector<void *> &blocks : made)
        for (void *p : blocks)
          heap.release_host(p);
    }
    const sim::HeapCounts after = heap.report().live_host;
    EXPECT_EQ(after.blocks, before.blocks) << c.name;
    EXPECT_EQ(after.bytes, before.bytes) << c.name;
  }
}

// The module's side stays one writer at a time when two threads use it at
// once, also while one of them holds it in scopes (nested or not) for runs of
// its blocks: every block counted, none lost or doubled, no free refused.
TEST(Heap, ModuleCountsStayExactUnderTwoThreads) {
  sim::Heap &heap = sim::host_heap();
  struct Case {
    const char *name;
    unsigned scopes;  // around each run of 100 blocks on this thread: 0, 1 or 2 deep
    bool in_session;  // the module's blocks from chunks
  };
  const Case cases[] = {
      {"no scope", 0, false},
      {"a scope per run", 1, false},
      {"nested scopes per run", 2, false},
      {"a scope per run, in a session", 1, true},
  };
  for (const Case &c : cases) {
    if (c.in_session)
      heap.session_started();
    const sim::HeapReport before = heap.report();
    const auto churn = [&](unsigned scopes) {
      for (std::size_t run = 0; run < 200; ++run) {
        std::optional<sim::Heap::ModuleScope> outer, inner;
        if (scopes > 0)
          outer.emplace(heap);
        if (scopes > 1)
          inner.emplace(heap);
        for (std::size_t i = 0; i < 100; ++i) {
          void *kept = heap.allocate(block_size, sim::Owner::module);
          heap.release(heap.allocate(block_size + i, sim::Owner::module));
          heap.release(kept);
        }
      }
    };
    std::thread other(churn, 0u);
    churn(c.scopes);
    other.join();
    const sim::HeapReport after = heap.report();
    EXPECT_EQ(after.live_module.blocks, before.live_module.blocks) << c.name;
    EXPECT_EQ(after.live_module.bytes, before.live_module.bytes) << c.name;
    EXPECT_EQ(after.module_allocations, before.module_allocations + 80000) << c.name;
    EXPECT_EQ(after.double_frees, before.double_frees) << c.name;
    EXPECT_EQ(after.foreign_frees, before.foreign_frees) << c.name;
    if (c.in_session)
      heap.session_ended();
  }
}

// A second free inside a scope is told apart as outside one, and a failure
// script set inside one holds for the thread's later allocations.
TEST(Heap, ScopesKeepEveryCheck) {
  sim::Heap &heap = sim::host_heap();
  const Counts before = counts();
  {
    sim::Heap::ModuleScope held(heap);
    void *p = heap.allocate(block_size, sim::Owner::module);
    heap.release(p);
    heap.release(p);
    alignas(16) static char not_a_block[64];
    heap.release(not_a_block + 16);
    heap.fail_after(1);
    void *granted = heap.allocate(block_size, sim::Owner::module);
    EXPECT_NE(granted, nullptr);
    EXPECT_EQ(heap.allocate(block_size, sim::Owner::module), nullptr);
    heap.fail_never();
    heap.release(granted);
  }
  EXPECT_EQ(counts().double_frees, before.double_frees + 1);
  EXPECT_EQ(counts().foreign_frees, before.foreign_frees + 1);
}

// Blocks made for the module's charts, and in a session the module's own,
// come from chunks that are used again: a second free of one is still told
// apart after a chart's worth and more of later blocks made and freed, and
// the counts come back whole, whether the module or the host (a growing
// container) frees them.
TEST(Heap, ChunkBlocksFreedTwiceAreToldApart) {
  sim::Heap &heap = sim::host_heap();
  const auto given_block = [&](std::size_t size) {
    sim::GivenToModule scope;
    return heap.allocate(size, sim::GivenToModule::host_owner());
  };
  struct Case {
    const char *name;
    std::size_t freed_between;  // blocks of block_size made and freed between the frees
    std::size_t live_between;   // then made and still live at the second free
  };
  const Case cases[] = {
      {"at once", 0, 0},
      {"while the next chart is live", 0, 1000},
      {"after a chart, while the next is live", 1000, 1000},
      {"after three quarters of a megabyte", 12000, 1000},
  };
  for (const bool own : {false, true}) {
    if (own)
      heap.session_started();
    const auto block = [&](std::size_t size) {
      return own ? heap.allocate(size, sim::Owner::module) : given_block(size);
    };
    const auto live_of = [&] {
      const sim::HeapReport r = heap.report();
      return own ? r.live_module : r.live_host;
    };
    for (const Case &c : cases) {
      const std::string name = std::string(own ? "the module's own, " : "a chart's, ") + c.name;
      const Counts before = counts();
      std::vector<void *> live;
      live.reserve(c.live_between);  // a host block of the test's own, made first
      const sim::HeapCounts live_before = live_of();
      void *p = block(block_size);
      heap.release(p);
      for (std::size_t i = 0; i < c.freed_between; ++i)
        heap.release(block(block_size));
      for (std::size_t i = 0; i < c.live_between; ++i)
        live.push_back(block(block_size));
      heap.release(p);
      EXPECT_EQ(counts().double_frees, before.double_frees + 1) << name;
      EXPECT_EQ(counts().foreign_frees, before.foreign_frees) << name;
      EXPECT_EQ(live_of().blocks, live_before.blocks + c.live_between) << name;
      for (void *q : live)
        heap.release(q);
      EXPECT_EQ(counts().double_frees, before.double_frees + 1) << name;
      EXPECT_EQ(live_of().blocks, live_before.blocks) << name;
      EXPECT_EQ(live_of().bytes, live_before.bytes) << name;
    }
    if (own)
      heap.session_ended();
  }
  // The host frees one it made for the module (a container that grew), and
  // one too large for a chunk goes to malloc and back.
  const sim::HeapCounts host_before = heap.report().live_host;
  void *grown = given_block(block_size);
  void *large = given_block(1u << 20);
  heap.release_host(grown);
  heap.release(large);
  EXPECT_EQ(heap.report().live_host.blocks, host_before.blocks);
  EXPECT_EQ(heap.report().live_host.bytes, host_before.bytes);
}

}  // namespace
