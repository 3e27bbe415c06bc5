/*
 * Checks that find_loop gives every block on a common cycle with the block holding an address, and
 * an empty set when that block is on no cycle. Charts are built by hand: graph lays out
 * equal-sized blocks, chart turns them into a flow_chart_t, and at picks an address inside a
 * numbered block. Named cases cover edge conditions, an exhaustive run compares small graphs with
 * a transitive closure, and a very long chain is searched on a small thread stack.
 */
#include "loop_finder.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct Block {
  ea_t start;
  ea_t end;
  std::vector<int> successors;
};

// A chart filled by hand, as a host's chart builder would.
std::unique_ptr<flow_chart_t> chart(const std::vector<Block> &blocks) {
  auto fc = std::make_unique<flow_chart_t>();
  // Insertion order is the block numbering that successors and the expected sets refer to.
  for (const Block &b : blocks) {
    fc->blocks.emplace_back();
    fc->blocks.back().start = b.start;
    fc->blocks.back().end = b.end;
    fc->blocks.back().successors.assign(b.successors.begin(), b.successors.end());
  }
  return fc;
}

// Blocks of 0x10 bytes from 0x1000 on, block i with the given successors.
std::unique_ptr<flow_chart_t> graph(const std::vector<std::vector<int>> &successors) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < successors.size(); ++i)
    blocks.push_back({0x1000 + 0x10 * ea_t(i), 0x1010 + 0x10 * ea_t(i), successors[i]});
  return chart(blocks);
}

// Only fits charts made by graph: at(2) is 0x1024, inside block 2's range 0x1020 to 0x1030.
ea_t at(int block) { return 0x1000 + 0x10 * block + 4; }

TEST(FindLoop, Cases) {
  struct Case {
    const char *name;
    std::unique_ptr<flow_chart_t> fc;
    ea_t ea;
    intset_t want;
  };
  // In "exit and entry blocks excluded" the edges are 0 to 1, 1 to 2, and 2 to 1 and 3. Block 0
  // reaches the cycle but cannot be reached from it, and block 3 is the reverse, so asking at
  // block 2 gives {1, 2}.
  Case cases[] = {
      {"no block", chart({}), 0x1000, {}},
      {"address outside every block", graph({{0}}), 0x2000, {}},
      {"start is inside", chart({{0x10, 0x14, {0}}}), 0x10, {0}},
      {"end is exclusive", chart({{0x10, 0x14, {0}}}), 0x14, {}},
      {"empty block contains nothing", chart({{0x10, 0x10, {0}}, {0x10, 0x14, {1}}}), 0x10, {1}},
      {"lowest-numbered block wins", chart({{0x10, 0x20, {}}, {0x10, 0x20, {1}}}), 0x14, {}},
      {"lowest-numbered block wins, on a loop",
       chart({{0x10, 0x20, {0}}, {0x10, 0x20, {}}}),
       0x14,
       {0}},
      {"self-loop alone", graph({{1}, {1, 2}, {}}), at(1), {1}},
      {"lone block", graph({{1}, {2}, {}}), at(1), {}},
      {"straight line before a loop", graph({{1}, {2}, {1}}), at(0), {}},
      {"two-block cycle from either end", graph({{1}, {0}}), at(1), {0, 1}},
      {"exit and entry blocks excluded", graph({{1}, {2}, {1, 3}, {}}), at(2), {1, 2}},
      {"duplicate edges", graph({{1, 1}, {0, 0}, {}}), at(0), {0, 1}},
      {"self-edge on a longer cycle changes nothing", graph({{1}, {1, 2}, {0}}), at(1), {0, 1, 2}},
      {"nested loops give the whole component",
       graph({{1}, {2}, {1, 3}, {0, 4}, {}}),
       at(2),
       {0, 1, 2, 3}},
      {"a cycle the entry cannot reach", graph({{}, {2}, {1}}), at(2), {1, 2}},
      {"out-of-range successors are ignored",
       graph({{1, 7, -1}, {0, 1 << 30}, {-5, 99}}),
       at(0),
       {0, 1}},
      {"only out-of-range successors", graph({{-1, 1}, {}}), at(0), {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(find_loop(*c.fc, c.ea), c.want) << c.name;
}

TEST(FindLoop, StepsKeepWhatTheVisitedSetHeld) {
  // Edges 0 to 1 to 2 to 0, plus 3 to 0. With 1 already visited, the walk from 0 stops there and
  // never finds 2.
  auto fc = graph({{1}, {2}, {0}, {0}});
  intset_t visited{1};
  collect_reachable(*fc, 0, visited);
  EXPECT_EQ(visited, (intset_t{0, 1}));  // 1 was there already: not expanded

  preds_t preds;
  build_predecessors(*fc, preds);
  ASSERT_EQ(preds.size(), 4u);
  EXPECT_EQ(preds[0], (intvec_t{2, 3}));
  EXPECT_TRUE(preds[3].empty());

  // Block 3 belongs here although 0 cannot reach it, so reaching a block is not enough to share
  // its loop.
  intset_t reaching;
  collect_reaching(preds, 0, reaching);
  EXPECT_EQ(reaching, (intset_t{0, 1, 2, 3}));
}

// Every loop a brute-force reachability closure finds, at every block of
// every directed graph of up to four blocks, self-edges included.
TEST(FindLoop, AllSmallGraphs) {
  for (int n = 1; n <= 4; ++n) {
    const int edges = n * n;
    // Bit e of mask is the edge from e / n to e % n. For n = 2, mask 6 sets bits 1 and 2, the
    // edges 0 to 1 and 1 to 0, so both blocks form one loop. At n = 4 there are 65536 masks.
    for (int mask = 0; mask < (1 << edges); ++mask) {
      std::vector<std::vector<int>> successors(n);
      bool reach[4][4] = {};
      for (int e = 0; e < edges; ++e) {
        if (mask & (1 << e)) {
          successors[e / n].push_back(e % n);
          reach[e / n][e % n] = true;
        }
      }
      // The intermediate block k must be the outermost loop for a single pass to complete the
      // closure. Empty paths are not seeded, so reach[c][c] holds only when a real cycle returns
      // to c.
      for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j)
            reach[i][j] = reach[i][j] || (reach[i][k] && reach[k][j]);
      auto fc = graph(successors);
      for (int c = 0; c < n; ++c) {
        intset_t want;
        for (int b = 0; b < n; ++b)
          if (b == c ? reach[c][c] : reach[c][b] && reach[b][c])
            want.insert(b);
        ASSERT_EQ(find_loop(*fc, at(c)), want) << "graph " << mask << " of " << n << " at " << c;
      }
    }
  }
}

// Runs body on a thread with a small stack, as a host's handler thread has.
void on_small_stack(size_t stack_bytes, const std::function<void()> &body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void *arg) -> void * {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's body, which stays valid because the join below comes
  // before the return.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(FindLoop, MillionBlockChainOnASmallStack) {
  // 256 KiB for a million blocks is about a quarter byte each, so a search that recursed once per
  // block could not fit.
  constexpr int count = 1000000;
  std::vector<std::vector<int>> successors(count);
  for (int i = 0; i + 1 < count; ++i)
    successors[i].push_back(i + 1);
  // Built before the closing edge is added, so the two charts differ only in the edge from the
  // last block to block 0.
  auto open_chain = graph(successors);
  successors[count - 1].push_back(0);
  auto closed_chain = graph(successors);

  // The starting values all fail the checks below, so a body that never ran cannot pass.
  size_t closed_size = 0;
  bool closed_whole = false;
  bool open_empty = false;
  on_small_stack(256 * 1024, [&] {
    const intset_t loop = find_loop(*closed_chain, at(count / 2));
    closed_size = loop.size();
    // The set is ordered and holds distinct numbers, so first 0, last count - 1 and a size of
    // count together prove that no block is missing.
    closed_whole = !loop.empty() && *loop.begin() == 0 && *loop.rbegin() == count - 1;
    open_empty = find_loop(*open_chain, at(count / 2)).empty();
  });
  EXPECT_EQ(closed_size, size_t(count));
  EXPECT_TRUE(closed_whole);
  EXPECT_TRUE(open_empty);
}

}  // namespace
