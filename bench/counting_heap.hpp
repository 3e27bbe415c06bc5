// The benchmark's own heap accounting: a replaced operator new over plain
// malloc that counts calls and live bytes, so that a benchmark can tell the
// allocations and the peak memory of one call.
#pragma once

#include <cstddef>

namespace bench {

struct HeapCounters {
  std::size_t allocations = 0;
  std::size_t live_bytes = 0;
  std::size_t peak_bytes = 0;
};

HeapCounters &heap_counters();

// Allocations and peak bytes above the start, for one scope.
class HeapProbe {
 public:
  HeapProbe();
  std::size_t allocations() const;
  std::size_t peak_extra_bytes() const;
  std::size_t live_extra_bytes() const;

 private:
  std::size_t start_allocations_;
  std::size_t start_live_;
};

}  // namespace bench
