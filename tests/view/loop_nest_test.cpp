// The loop nest that the views show: addresses, counts and the block a cursor
// selects, on small charts over code heads every 4 bytes.
#include "loop_nest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database.hpp"

namespace {

using sim::BlockSpec;
using sim::view::LoopFacts;
using sim::view::LoopNest;

// Blocks of 0x10 bytes from 0x1000, four instructions each, unless a block
// says otherwise.
std::vector<BlockSpec> chart(const std::vector<std::vector<int>> &successors) {
  // The index of each inner list is the block's number and its values are the numbers of the
  // blocks it leads to. Block 2, for example, spans 0x1020 up to but not including 0x1030.
  std::vector<BlockSpec> blocks;
  for (size_t b = 0; b < successors.size(); ++b)
    blocks.push_back({static_cast<ea_t>(0x1000 + 0x10 * b), static_cast<ea_t>(0x1010 + 0x10 * b),
                      successors[b]});
  return blocks;
}

// Code heads stand every 4 bytes over the whole segment, so a block of 0x10 bytes holds four of
// them and its last instruction starts at 0x0c past the block's start.
struct Fixture {
  Fixture() {
    db.add_segment("text", 0x1000, 0x1000, true);
    db.mark_items(0x1000, 0x2000, 4, FF_CODE);
  }
  sim::Database db;
};

TEST(LoopNest, FactsOfEachLoop) {
  struct Want {
    int depth;
    ea_t header;
    bool reducible;
    std::vector<ea_t> entries;
    // `at` is the last instruction of the block that leaves the loop and `to` the start of the
    // block it reaches: a self-loop on block 0 leaves at 0x100c for 0x1010.
    std::vector<std::pair<ea_t, ea_t>> exits;  // (at, to)
    size_t blocks, instructions;
  };
  struct Case {
    const char *name;
    std::vector<BlockSpec> blocks;
    // The block must not lie in an inner loop, since the test asserts that its innermost loop is
    // also the outermost.
    int at;                  // a block whose outermost loop is listed
    std::vector<Want> nest;  // LoopNest::nest order
  };
  // Blocks 1 and 2 form the loop, and 2 leaves it for 3. Once 2 is emptied it has no last
  // instruction, so the exit is expected at its start, 0x1020, and only block 1 is counted.
  std::vector<BlockSpec> with_empty = chart({{1}, {2}, {1, 3}, {}});
  with_empty[2].end = with_empty[2].start;  // an empty block counts no block and no instruction
  const Case cases[] = {
      {"self-loop",
       chart({{0, 1}, {}}),
       0,
       {{1, 0x1000, true, {0x1000}, {{0x100c, 0x1010}}, 1, 4}}},
      {"nest of two, the inner one left from its body",
       chart({{1}, {2, 4}, {3, 2}, {1}, {}}),
       1,
       {{1, 0x1010, true, {0x1010}, {{0x101c, 0x1040}}, 3, 12},
        {2, 0x1020, true, {0x1020}, {{0x102c, 0x1030}}, 1, 4}}},
      {"two entries",
       chart({{1, 2}, {2, 3}, {1, 3}, {}}),
       1,
       {{1, 0x1010, false, {0x1010, 0x1020}, {{0x101c, 0x1030}, {0x102c, 0x1030}}, 2, 8}}},
      {"an empty block in the loop",
       with_empty,
       1,
       {{1, 0x1010, true, {0x1010}, {{0x1020, 0x1030}}, 1, 4}}},
  };
  for (const Case &c : cases) {
    Fixture fx;
    const LoopNest nest(fx.db, c.blocks);
    const int loop = nest.forest().loop_of(c.at);
    ASSERT_GE(loop, 0) << c.name;
    ASSERT_EQ(nest.outermost(loop), loop) << c.name << ": the block's innermost loop is outermost";
    const std::vector<LoopFacts> got = nest.nest(loop);
    // The sizes must agree before the walk below, which indexes both lists with the same number.
    ASSERT_EQ(got.size(), c.nest.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const LoopFacts &g = got[i];
      const Want &w = c.nest[i];
      const std::string where = std::string(c.name) + ", loop " + std::to_string(i);
      EXPECT_EQ(g.depth, w.depth) << where;
      // Taking the first loop as the parent of the others holds only for nests at most two deep,
      // as in the table. A deeper case would need its parents listed in Want.
      EXPECT_EQ(g.parent, i == 0 ? -1 : got[0].loop) << where;
      EXPECT_EQ(g.header_ea, w.header) << where;
      EXPECT_EQ(g.reducible, w.reducible) << where;
      EXPECT_EQ(g.entry_eas, w.entries) << where;
      std::vector<std::pair<ea_t, ea_t>> exits;
      for (const sim::view::LoopExit &e : g.exits)
        exits.emplace_back(e.at, e.to_ea);
      EXPECT_EQ(exits, w.exits) << where;
      EXPECT_EQ(g.block_count, w.blocks) << where;
      EXPECT_EQ(g.instruction_count, w.instructions) << where;
    }
  }
}

TEST(LoopNest, BlockAtTakesTheLowestNumberedBlockThatHoldsTheAddress) {
  Fixture fx;
  // After these edits block 0 covers 0x1000 to 0x1010, block 1 covers 0x1030 to 0x1040, and block
  // 3 covers both and the gap between them.
  std::vector<BlockSpec> blocks = chart({{}, {}, {}, {}});
  blocks[1] = {0x1030, 0x1040, {}};  // out of address order
  blocks[3] = {0x1000, 0x1040, {}};  // over all the others
  blocks[2].end = blocks[2].start;   // empty: holds nothing
  const LoopNest nest(fx.db, blocks);
  // At 0x1030 blocks 1 and 3 both match and 1 wins by its number. At 0x1020 the empty block 2
  // starts but does not match, which leaves 3. Ends are exclusive, so 0x1040 is in no block.
  const struct {
    ea_t ea;
    int want;
  } cases[] = {{0x0fff, -1}, {0x1000, 0}, {0x100f, 0}, {0x1010, 3},
               {0x1020, 3},  {0x1030, 1}, {0x103f, 1}, {0x1040, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(nest.block_at(c.ea), c.want) << std::hex << c.ea;

  // Without overlap, the first and last byte of each block must both select it, and the address
  // just past the last block selects none.
  Fixture disjoint;
  const LoopNest plain(disjoint.db, chart({{}, {}, {}}));
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(plain.block_at(0x1000 + 0x10 * b), b);
    EXPECT_EQ(plain.block_at(0x100f + 0x10 * b), b);
  }
  EXPECT_EQ(plain.block_at(0x1030), -1);
}

}  // namespace
