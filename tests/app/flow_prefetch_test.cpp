// The prefetch hands back each function's flow as the walk's own decode
// would make it, with its own chart and the reader's reading beside it, in
// the planned order only, whatever the threads and the window, and stops
// cleanly part way.
#include "flow_prefetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace sim::app
