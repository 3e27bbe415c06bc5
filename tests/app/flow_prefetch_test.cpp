// The prefetch hands back each function's flow as the walk's own decode
// would make it, with its own chart and the reader's reading beside it, in
// the planned order only, whatever the threads and the window, and stops
// cleanly part way.
#include "flow_prefetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "elf_database.hpp"

namespace sim::app {
namespace {

// What a walk reads of a flow, in one line.
std::string flow_text(const FunctionFlow &flow) {
  std::string text = std::to_string(flow.own_block_count) + "/" +
                     std::to_string(flow.blocks.size()) + "/" +
                     std::to_string(flow.instructions.size());
  for (const FlowBlock &b : flow.blocks) {
    text += " " + std::to_string(b.start) + "-" + std::to_string(b.end) + ":";
    for (const int s : b.successors)
      text += std::to_string(s) + ",";
  }
  return text;
}

std::string chart_text(const std::vector<BlockSpec> &chart) {
  std::string text;
  for (const BlockSpec &b : chart) {
    text += " " + std::to_string(b.start) + "-" + std::to_string(b.end) + ":";
    for (const int s : b.successors)
      text += std::to_string(s) + ",";
  }
  return text;
}

// What the reader saw: the function, its chart and its heads.
class SeenReading : public FunctionReading {
 public:
  std::string text;
};

TEST(FlowPrefetch, SameFlowsInOrderAndStopsPartWay) {
  std::string error;
  const std::shared_ptr<const Image> image = open_image(LIBC_PATH, error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_GT(image->functions.size(), 400u);
  // Every third function from the start: an order with gaps.
  std::vector<size_t> order;
  for (size_t i = 0; order.size() < 120; i += 3)
    order.push_back(i);
  // Stand-ins for the database's functions: the reader sees them by position.
  std::vector<Function> records(order.size());
  std::vector<const Function *> functions;
  std::vector<std::string> want, want_read;
  for (size_t p = 0; p < order.size(); ++p) {
    const ImageFunction &f = image->functions[order[p]];
    records[p].start = f.start;
    records[p].end = f.end;
    functions.push_back(&records[p]);
    const FunctionFlow flow = analyze_function(*image, f, false);
    want.push_back(flow_text(flow));
    std::vector<BlockSpec> own;
    chart_from_flow(flow, true, own);
    std::vector<ea_t> heads;
    for (const Instruction &i : flow.instructions)
      heads.push_back(i.address);
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    want_read.push_back(std::to_string(f.start) + chart_text(own) + " heads " +
                        std::to_string(heads.size()) + " " +
                        std::to_string(heads.empty() ? 0 : heads.front()));
  }
  const FunctionReader reader = [](const DecodedFunction &d) -> std::unique_ptr<FunctionReading> {
    auto seen = std::make_unique<SeenReading>();
    seen->text = std::to_string(d.function.start) + chart_text(d.chart) + " heads " +
                 std::to_string(d.heads.size()) + " " +
                 std::to_string(d.heads.empty() ? 0 : d.heads.front());
    return seen;
  };
  struct Setting {
    unsigned threads;
    size_t window;
    size_t walked;  // the walk stops after these many
  };
  const Setting settings[] = {
      {1, 1, 120}, {2, 1, 120}, {3, 2, 120}, {4, 7, 120}, {8, 64, 120}, {8, 64, 10}, {3, 4, 0},
  };
  for (const Setting &s : settings) {
    FlowPrefetch prefetch(image, order, s.threads, s.window, functions, reader);
    for (size_t p = 0; p < s.walked; ++p) {
      // Out of order: nothing, and the order stays.
      if (p + 1 < order.size()) {
        EXPECT_EQ(prefetch.take(order[p + 1]), nullptr);
      }
      const Prefetched *taken = prefetch.take(order[p]);
      ASSERT_NE(taken, nullptr) << s.threads << " threads, window " << s.window << ", at " << p;
      EXPECT_EQ(flow_text(taken->flow), want[p]) << s.threads << " threads, window " << s.window;
      const auto *seen = dynamic_cast<const SeenReading *>(taken->reading.get());
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(seen->text, want_read[p]) << s.threads << " threads, window " << s.window;
    }
    if (s.walked == order.size()) {
      EXPECT_EQ(prefetch.take(order[0]), nullptr);
    }
  }
}

// A walk whose next flow is still being decoded decodes the ones after it
// itself: here the only worker cannot finish its first read until the walk
// has read one, so the walk must have decoded some, and each flow is still
// the one planned, in order, with a reading that throws handed to its take.
TEST(FlowPrefetch, AWaitingWalkDecodesTheNextOnesItself) {
  std::string error;
  const std::shared_ptr<const Image> image = open_image(LIBC_PATH, error);
  ASSERT_NE(image, nullptr) << error;
  std::vector<size_t> order;
  for (size_t i = 0; i < 40; ++i)
    order.push_back(i);
  std::vector<Function> records(order.size());
  std::vector<const Function *> functions;
  for (size_t p = 0; p < order.size(); ++p) {
    records[p].start = image->functions[order[p]].start;
    functions.push_back(&records[p]);
  }
  const ea_t throwing = records[30].start;
  const std::thread::id walk = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable walk_read;
  bool walk_has_read = false;
  std::atomic<size_t> read_by_walk{0};
  const FunctionReader reader = [&](const DecodedFunction &d) -> std::unique_ptr<FunctionReading> {
    if (std::this_thread::get_id() == walk) {
      ++read_by_walk;
      std::lock_guard<std::mutex> lock(mutex);
      walk_has_read = true;
      walk_read.notify_all();
    } else {
      // Bounded, so that a walk that never decodes fails below instead of hanging.
      std::unique_lock<std::mutex> lock(mutex);
      walk_read.wait_for(lock, std::chrono::seconds(60), [&] { return walk_has_read; });
    }
    if (d.function.start == throwing)
      throw std::runtime_error("reading failed");
    auto seen = std::make_unique<SeenReading>();
    seen->text = std::to_string(d.function.start);
    return seen;
  };
  FlowPrefetch prefetch(image, order, 1, order.size(), functions, reader);
  for (size_t p = 0; p < order.size(); ++p) {
    if (records[p].start == throwing) {
      EXPECT_THROW(prefetch.take(order[p]), std::runtime_error) << "at " << p;
      continue;
    }
    const Prefetched *taken = prefetch.take(order[p]);
    ASSERT_NE(taken, nullptr) << "at " << p;
    EXPECT_EQ(flow_text(taken->flow),
              flow_text(analyze_function(*image, image->functions[order[p]], false)))
        << "at " << p;
    const auto *seen = dynamic_cast<const SeenReading *>(taken->reading.get());
    ASSERT_NE(seen, nullptr) << "at " << p;
    EXPECT_EQ(seen->text, std::to_string(records[p].start));
  }
  EXPECT_GT(read_by_walk.load(), 0u);
  EXPECT_EQ(prefetch.take(order[0]), nullptr);
}

}  // namespace
}  // namespace sim::app
