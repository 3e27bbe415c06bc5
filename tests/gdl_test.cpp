/*
 * Checks flow charts built from a hand-made block list, along with the label default of the graph
 * interface and the address range type. ChartHost puts one function with the given blocks into a
 * database, and a kernel over that database logs heap checks as text. A test passes that function
 * to create() and then reads the chart back through its node and successor queries. The
 * destruction test instead reads the log, so there the order of clearing and destroying matters.
 */
#include "gdl.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "database.hpp"
#include "kernel.hpp"

namespace {

// A host whose chart builder hands out the given blocks and records every
// vantro_checkmem line.
struct ChartHost {
  // The kernel is built from db, so db must be declared before it; fn points to a function that db
  // owns.
  sim::Database db;
  sim::Kernel kernel{db};
  sim::Function *fn;

  explicit ChartHost(std::vector<sim::BlockSpec> blocks = {}) {
    fn = &db.add_function(0x1000, 0x2000, "f");
    fn->blocks = std::move(blocks);
    kernel.trace().checkmem = true;
  }
  func_t *record() { return reinterpret_cast<func_t *>(fn); }
  std::vector<int> checkmem_lines() {
    std::vector<int> lines;
    // The prefix is 28 characters long, so stoi starts right at the line number; checks logged
    // from elsewhere are skipped.
    for (const std::string &line : kernel.trace().take())
      if (line.rfind("vantro_checkmem include/gdl ", 0) == 0)
        lines.push_back(std::stoi(line.substr(28)));
    return lines;
  }
};

TEST(FlowChart, FreshChartIsEmpty) {
  ChartHost host;
  flow_chart_t fc;
  EXPECT_EQ(fc.node_count(), 0);
  EXPECT_EQ(fc.live_node_count(), 0);
  EXPECT_TRUE(fc.is_empty());
  EXPECT_EQ(fc.entry_node(), 0);
  EXPECT_EQ(fc.exit_node(), -1);
  EXPECT_FALSE(fc.cancelled);
  EXPECT_EQ(fc.flags, 0u);
  EXPECT_TRUE(fc.title.empty());
  EXPECT_TRUE(fc.block_map.empty());
}

TEST(FlowChart, CreateStoresTheRequestAndOrsThePrintBit) {
  struct Case {
    uint32_t before;
    bool print;
    const char *title;
    uint32_t want_flags;
  };
  // The print bit is 1 and is added to what was set before: 2 with print gives 3, 0 with print
  // gives 1.
  const Case cases[] = {
      {FC_NOEXT, false, "", 2},
      {FC_NOEXT, true, "", 3},
      {0, true, "loop chart", 1},
      {0, false, "x", 0},
  };
  for (const Case &c : cases) {
    ChartHost host({{0x1000, 0x1004, {0}}});
    flow_chart_t fc;
    fc.flags = c.before;
    fc.create(c.title, host.record(), 0x1000, 0x1004, c.print);
    EXPECT_EQ(fc.flags, c.want_flags) << c.title;
    EXPECT_EQ(fc.title, c.title);
    EXPECT_EQ(fc.function, host.record());
    EXPECT_EQ(fc.bounds.start, 0x1000u);
    EXPECT_EQ(fc.bounds.end, 0x1004u);
    ASSERT_EQ(fc.blocks.size(), 1u);
    EXPECT_EQ(fc.node_count(), 1);
    EXPECT_FALSE(fc.is_empty());
  }
}

TEST(FlowChart, DestructionChecksTheHeapAtEveryLevel) {
  struct Case {
    const char *name;
    std::vector<sim::BlockSpec> blocks;
    std::vector<int> want;
  };
  // Each block adds its own 207, 197, 182 between 215 and 172, so two blocks give that group twice
  // and an unfilled chart none.
  const Case cases[] = {
      {"never filled", {}, {247, 223, 215, 172, 62}},
      {"two blocks",
       {{0x1000, 0x1004, {1}}, {0x1004, 0x1008, {0}}},
       {247, 223, 215, 207, 197, 182, 207, 197, 182, 172, 62}},
  };
  for (const Case &c : cases) {
    ChartHost host(c.blocks);
    {
      flow_chart_t fc;
      if (!c.blocks.empty())
        fc.create("", host.record(), NO_ADDRESS, NO_ADDRESS, false);
      // Drops what building logged, so that only the destructor's checks at the closing brace are
      // compared.
      host.kernel.trace().clear();
    }
    EXPECT_EQ(host.checkmem_lines(), c.want) << c.name;
  }
}

TEST(FlowChart, ReportsStoredSuccessorsAndNoPredecessors) {
  // Block 0 lists block 1 twice, and both entries must survive as separate successors.
  ChartHost host({{0x1000, 0x1004, {1, 1, 0}}, {0x1004, 0x1008, {0}}});
  flow_chart_t fc;
  fc.create("", host.record(), NO_ADDRESS, NO_ADDRESS, false);
  EXPECT_EQ(fc.successor_count(0), 3);
  EXPECT_EQ(fc.successor(0, 0), 1);
  EXPECT_EQ(fc.successor(0, 1), 1);
  EXPECT_EQ(fc.successor(0, 2), 0);
  EXPECT_EQ(fc.exit_node(), 1);
  // Block 1 does follow block 0, yet the chart reports no predecessors, and -1 when asked for one.
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(fc.predecessor_count(n), 0);
    EXPECT_EQ(fc.predecessor(n, 0), -1);
  }
  for (int n : {-1, 0, 5, 1 << 30})
    EXPECT_TRUE(fc.has_node(n));
}

// The graph interface's default label, seen through a graph that keeps it.
struct Bare final : cancellable_graph_t {
  int node_count() const override { return 0; }
  int successor_count(int) const override { return 0; }
  int predecessor_count(int) const override { return 0; }
  int successor(int, int) const override { return 0; }
  int predecessor(int, int) const override { return 0; }
};

TEST(FlowChart, NodeLabelDefaultsAndOverride) {
  ChartHost host;
  char buf[8] = "xyz";
  Bare bare;
  const gdl_graph_t &base = bare;
  EXPECT_EQ(base.node_label(0, buf, sizeof buf), buf);
  EXPECT_EQ(buf[0], '\0');

  char untouched[8] = "xyz";
  // Unlike the default, which empties the buffer and returns it, the chart returns null and leaves
  // the buffer as it was.
  flow_chart_t fc;
  const gdl_graph_t &chart = fc;
  EXPECT_EQ(chart.node_label(0, untouched, sizeof untouched), nullptr);
  EXPECT_STREQ(untouched, "xyz");
}

TEST(Area, HalfOpenUnsignedRange) {
  const area_t block{0x10, 0x14};
  EXPECT_TRUE(block.contains(0x10));
  EXPECT_TRUE(block.contains(0x13));
  EXPECT_FALSE(block.contains(0x14));
  EXPECT_FALSE(block.contains(0x0f));
  // Both bounds must be compared: the unsigned size 0x10 - 0x14 wraps to a huge value, so testing
  // ea - start against it would accept 0x14.
  const area_t inverted{0x14, 0x10};
  for (ea_t ea : {0x0fu, 0x10u, 0x12u, 0x14u, NO_ADDRESS})
    EXPECT_FALSE(inverted.contains(ea));
  const area_t top{0xFFFFFFF0, NO_ADDRESS};
  EXPECT_TRUE(top.contains(0xFFFFFFFE));
  EXPECT_FALSE(top.contains(NO_ADDRESS));
}

}  // namespace
