/*
 * Checks how a function's decoded instructions are grouped into basic blocks and linked to their
 * successors. Each case supplies items in decoding order, a shared list of branch targets and the
 * addresses where blocks begin; the resulting flow is flattened into one line of text and compared
 * with the expected line. A second test feeds one descent through a normal function, a very wide
 * one and one with a stray item, and expects the same blocks each time.
 */
#include "flow_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::code_item;
using sim::flow_kind;

// `first_target` and `target_count` select a slice of the case's target list: 1, 1 means the
// single entry targets[1]. Kinds that go nowhere else keep the empty default.
code_item item(uint32_t address, uint8_t length, flow_kind kind, uint32_t first_target = 0,
               uint32_t target_count = 0) {
  return {address, length, kind, false, first_target, target_count};
}

// A flow as one line: each block `start-end>successors`, then the instructions.
std::string shape(const sim::FunctionFlow &flow) {
  std::string s = "own " + std::to_string(flow.own_block_count) + ":";
  for (const sim::FlowBlock &b : flow.blocks) {
    s += " " + std::to_string(b.start) + "-" + std::to_string(b.end) + ">";
    // Successors are indexes into flow.blocks, not addresses, so the expected text also fixes the
    // order of the blocks.
    for (size_t i = 0; i < b.successors.size(); ++i)
      s += (i ? "," : "") + std::to_string(b.successors[i]);
  }
  s += " |";
  for (const sim::Instruction &i : flow.instructions)
    s += " " + std::to_string(i.address);
  return s;
}

struct Case {
  const char *name;
  std::vector<code_item> items;  // as a descent decodes them
  std::vector<uint32_t> targets;
  // May hold repeats and addresses outside the function; neither may produce a block.
  std::vector<uint32_t> leaders;
  bool no_external_blocks;
  // For targets 90, 7, 90 the own blocks are 0 to 2, then 7 becomes block 3 and 90 block 4, listed
  // once though reached twice. "100-102>1,4" names the fall-through first and the branch target
  // second.
  const char *want;
};

// Function [100, 200); an outside instruction is 3 bytes long, none decodes at 7.
const Case cases[] = {
    {"straight line, in order",
     {item(100, 2, flow_kind::next), item(102, 1, flow_kind::stop)}, {}, {100}, false,
     "own 1: 100-103> | 100 102"},
    {"a backward branch decoded out of order; leaders repeat and lie outside",
     {item(100, 2, flow_kind::next), item(102, 2, flow_kind::jump, 0, 1),
      item(110, 2, flow_kind::branch, 1, 1), item(112, 1, flow_kind::stop),
      item(104, 4, flow_kind::next), item(108, 2, flow_kind::next)},
     {110, 104}, {100, 110, 112, 104, 110, 250, 104}, false,
     "own 4: 100-104>2 104-110>2 110-112>3,1 112-113> | 100 102 104 108 110 112"},
    {"a fall-through into a leader ends the block",
     {item(100, 2, flow_kind::branch, 0, 1), item(102, 2, flow_kind::next),
      item(104, 1, flow_kind::stop)},
     {104}, {100, 102, 104}, false, "own 3: 100-102>1,2 102-104>2 104-105> | 100 102 104"},
    {"outside targets numbered by address after the own blocks",
     {item(100, 2, flow_kind::branch, 0, 1), item(102, 2, flow_kind::branch, 1, 1),
      item(104, 2, flow_kind::jump, 2, 1)},
     {90, 7, 90}, {100, 102, 104}, false,
     "own 3: 100-102>1,4 102-104>2,3 104-106>4 7-8> 90-93> | 100 102 104"},
    {"outside targets dropped without external blocks",
     {item(100, 2, flow_kind::branch, 0, 1), item(102, 1, flow_kind::stop)}, {90}, {100, 102},
     true, "own 2: 100-102>1 102-103> | 100 102"},
    {"a target inside the function but on no decoded item is no successor",
     {item(100, 2, flow_kind::indirect, 0, 2)}, {150, 100}, {100, 150}, false,
     "own 1: 100-102>0 | 100"},
    {"a fall-through past the function's end leaves it",
     {item(100, 2, flow_kind::next), item(198, 2, flow_kind::next)}, {}, {100, 198}, false,
     "own 2: 100-102> 198-200>2 200-203> | 100 198"},
};

// Length 0 means that nothing decodes there; the expected block is then 7-8, one byte long and not
// empty.
uint32_t outside_length(uint32_t ea) { return ea == 7 ? 0 : 3; }

TEST(BuildFlow, BlocksAndSuccessors) {
  for (const Case &c : cases) {
    sim::ImageFunction function;
    function.start = 100;
    function.end = 200;
    // build_flow sorts the items in place, so it gets copies and the constant table stays as
    // written.
    std::vector<code_item> items = c.items;
    std::vector<uint32_t> leaders = c.leaders;
    EXPECT_EQ(shape(sim::build_flow(items, c.targets, leaders, function, c.no_external_blocks,
                                    outside_length)),
              c.want)
        << c.name;
    for (size_t i = 1; i < items.size(); ++i)
      EXPECT_LT(items[i - 1].address, items[i].address) << c.name << ": items left sorted";
  }
}

// The same descent in a function too wide to be ordered by its offsets, and
// with an item outside the function (which no walk decodes, but a builder
// must not depend on that), builds the same flow.
TEST(BuildFlow, WideFunctionsAndStrayItemsBuildTheSameFlow) {
  const std::vector<code_item> items = {
      item(100, 2, flow_kind::jump, 0, 1), item(110, 2, flow_kind::branch, 1, 1),
      item(112, 1, flow_kind::stop), item(104, 2, flow_kind::next), item(106, 4, flow_kind::next)};
  const std::vector<uint32_t> targets = {110, 104};
  const std::vector<uint32_t> leaders = {100, 110, 112, 104};
  // `decoded` comes by value and the leaders are copied inside, so each run starts from the same
  // unsorted input and only the function's end or the extra item differs.
  auto built = [&](uint32_t end, std::vector<code_item> decoded) {
    sim::ImageFunction function;
    function.start = 100;
    function.end = end;
    std::vector<uint32_t> l = leaders;
    return shape(sim::build_flow(decoded, targets, l, function, false, outside_length));
  };
  const std::string narrow = built(200, items);
  // The jump at 100 goes to 110, block 2. 104 and 106 form one block, as 106 is no leader, and
  // fall into block 2, whose branch continues to block 3 or returns to 104, block 1.
  EXPECT_EQ(narrow, "own 4: 100-102>2 104-110>2 110-112>3,1 112-113> | 100 104 106 110 112");
  EXPECT_EQ(built(100 + (4u << 20), items), narrow);
  std::vector<code_item> stray = items;
  // 300 lies beyond the end at 200 and is no leader: it stays in the instruction list but adds no
  // block and changes no successor.
  stray.push_back(item(300, 1, flow_kind::stop));
  EXPECT_EQ(built(200, stray),
            "own 4: 100-102>2 104-110>2 110-112>3,1 112-113> | 100 104 106 110 112 300");
}

}  // namespace
