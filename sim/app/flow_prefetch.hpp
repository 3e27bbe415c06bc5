// Decodes an image's functions ahead of a walk over them, on several threads,
// while the walk itself (the module's events) stays on one. At most `window`
// decoded functions wait at any time, so memory grows with the largest
// functions, not with the image.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database.hpp"
#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace sim::app {

// The chart of a flow: every block, or (own_only) the function's own blocks
// without the successors that lead out of them. blocks is refilled in place.
void chart_from_flow(const FunctionFlow &flow, bool own_only, std::vector<BlockSpec> &blocks);

// One function decoded ahead.
struct Prefetched {
  FunctionFlow flow;
  std::vector<BlockSpec> own_chart;  // chart_from_flow(flow, true)
  std::unique_ptr<FunctionReading> reading;  // the reader's, when there is one
};

class FlowPrefetch {
 public:
  // Decodes image->functions[order[0]], [order[1]], ... with external blocks
  // and builds their own charts. With a reader, functions[p] is the database's
  // function at order[p], and each is read beside its decode.
  FlowPrefetch(std::shared_ptr<const Image> image, std::vector<size_t> order, unsigned threads,
               size_t window, std::vector<const Function *> functions = {},
               FunctionReader reader = {});
  ~FlowPrefetch();
  FlowPrefetch(const FlowPrefetch &) = delete;
  FlowPrefetch &operator=(const FlowPrefetch &) = delete;

  // The flow of image->functions[index] when it is the next one in order,
  // valid until the next take or the end of the prefetch; null otherwise, and
  // the order stays. Rethrows what decoding it threw. While it is not decoded
  // yet, the calling thread decodes the functions that no worker has taken
  // up, within the window, rather than wait: a walk that is quicker than the
  // decoding is one more decoder.
  Prefetched *take(size_t index);

 private:
  // The maker of a flow that the walk decoded itself: freed on the walk's thread.
  static constexpr unsigned WALK = ~0u;
  struct Slot {
    bool ready = false;
    unsigned maker = 0;  // the worker that decoded it, or WALK
    Prefetched done;
    std::exception_ptr failure;
  };
  void work(unsigned worker);
  // Decodes order_[position] into done, and reads it.
  void decode(size_t position, Prefetched &done) const;
  // Decodes order_[position] outside the lock (held on entry and on return)
  // and puts it in its slot, made by maker.
  void fill(size_t position, unsigned maker, std::unique_lock<std::mutex> &lock);

  std::shared_ptr<const Image> image_;
  std::vector<size_t> order_;
  std::vector<const Function *> functions_;
  FunctionReader reader_;
  std::vector<Slot> slots_;  // position p waits in slots_[p % window]
  std::mutex mutex_;
  std::condition_variable decoded_, consumed_;
  size_t claimed_ = 0, taken_ = 0;
  unsigned waiting_ = 0;  // workers asleep until the window has room
  bool stopping_ = false;
  // The flow the walk holds, and who made it.
  Prefetched current_;
  unsigned current_maker_ = WALK;
  // Flows the walk is done with, by the worker that made them: each is freed
  // on its maker's thread, whose heap it came from.
  std::vector<std::vector<Prefetched>> spent_;
  std::vector<std::thread> workers_;
};

}  // namespace sim::app
