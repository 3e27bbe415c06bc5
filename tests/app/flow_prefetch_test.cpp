// The prefetch hands back each function's flow as the walk's own decode
// would make it, in the planned order only, whatever the threads and the
// window, and stops cleanly part way.
#include "flow_prefetch.hpp"

#include <gtest/gtest.h>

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

TEST(FlowPrefetch, SameFlowsInOrderAndStopsPartWay) {
  std::string error;
  const std::shared_ptr<const Image> image = open_image(LIBC_PATH, error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_GT(image->functions.size(), 400u);
  // Every third function from the start: an order with gaps.
  std::vector<size_t> order;
  for (size_t i = 0; order.size() < 120; i += 3)
    order.push_back(i);
  std::vector<std::string> want;
  for (const size_t i : order)
    want.push_back(flow_text(analyze_function(*image, image->functions[i], false)));
  struct Setting {
    unsigned threads;
    size_t window;
    size_t walked;  // the walk stops after these many
  };
  const Setting settings[] = {
      {1, 1, 120}, {2, 1, 120}, {3, 2, 120}, {4, 7, 120}, {8, 64, 120}, {8, 64, 10}, {3, 4, 0},
  };
  for (const Setting &s : settings) {
    FlowPrefetch prefetch(image, order, s.threads, s.window);
    for (size_t p = 0; p < s.walked; ++p) {
      // Out of order: nothing, and the order stays.
      if (p + 1 < order.size()) {
        EXPECT_EQ(prefetch.take(order[p + 1]), nullptr);
      }
      const FunctionFlow *flow = prefetch.take(order[p]);
      ASSERT_NE(flow, nullptr) << s.threads << " threads, window " << s.window << ", at " << p;
      EXPECT_EQ(flow_text(*flow), want[p]) << s.threads << " threads, window " << s.window;
    }
    if (s.walked == order.size()) {
      EXPECT_EQ(prefetch.take(order[0]), nullptr);
    }
  }
}

}  // namespace
}  // namespace sim::app
