// The loops table keeps only counts and the first few addresses of each loop;
// what it prints must be what the whole loop says, cut where lists are long.
#include "loop_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <string>

#include "worker_threads.hpp"

namespace sim::app {
namespace {

sim::view::LoopFacts nest_loop(int depth, ea_t header, bool reducible, std::vector<ea_t> entries,
                               std::vector<ea_t> exit_targets, size_t blocks, size_t instructions) {
  sim::view::LoopFacts facts;
  facts.depth = depth;
  facts.header_ea = header;
  facts.reducible = reducible;
  facts.entry_eas = entries;
  facts.entries.assign(entries.size(), 0);
  // Two exits to each target: the line names each target once.
  for (ea_t to : exit_targets)
    for (int twice = 0; twice < 2; ++twice)
      facts.exits.push_back({0, 1, header, to});
  facts.block_count = blocks;
  facts.instruction_count = instructions;
  return facts;
}

std::vector<ea_t> run_of(ea_t from, size_t count) {
  std::vector<ea_t> eas;
  for (size_t i = 0; i < count; ++i)
    eas.push_back(from + static_cast<ea_t>(i) * 0x10);
  return eas;
}

PaintedLoop loop_in(const Function &fn, std::vector<std::pair<ea_t, ea_t>> ranges,
                    std::vector<sim::view::LoopFacts> forest) {
  PaintedLoop loop;
  loop.function = &fn;
  loop.ranges = ranges;
  for (const auto &[start, end] : ranges) {
    loop.blocks.push_back(static_cast<int>(loop.blocks.size()));
    for (ea_t ea = start; ea < end; ea += 4)
      loop.painted.push_back(ea);
  }
  loop.forest = std::move(forest);
  return loop;
}

std::string printed(const LoopTable &table) {
  std::ostringstream out;
  table.print(out);
  return out.str();
}

TEST(LoopTable, LongListsAreCutAsTheWholeLoopWouldBe) {
  const Function wide{0x1000, 0x2000, std::string(40, 'w'), std::nullopt};
  LoopTable table(false);
  // Five ranges, an irreducible outer loop with twelve entries and twelve exit
  // targets, and a reducible inner loop with one exit.
  table.add(loop_in(
      wide,
      {{0x1000, 0x1008}, {0x1100, 0x1104}, {0x1200, 0x1204}, {0x1300, 0x1304}, {0x1400, 0x1404}},
      {nest_loop(1, 0x1000, false, run_of(0x1000, 12), run_of(0x1800, 12), 5, 6),
       nest_loop(2, 0x1100, true, {0x1100}, {0x1200}, 1, 1)}));
  EXPECT_EQ(
      printed(table),
      "    id  function                      header      blocks  instructions  entries  "
      "ranges\n"
      "     1  " +
          std::string(27, 'w') +
          "…  0x00001000       5             6       12  "
          "0x00001000..0x00001008 0x00001100..0x00001104 0x00001200..0x00001204 …\n"
          "        depth 1: header 0x00001000, irreducible, entries 0x00001000, 0x00001010, "
          "0x00001020, 0x00001030, 0x00001040, 0x00001050, 0x00001060, 0x00001070, 0x00001080, "
          "0x00001090, ... (12 in all), exits 0x00001800, 0x00001810, 0x00001820, 0x00001830, "
          "0x00001840, 0x00001850, 0x00001860, 0x00001870, 0x00001880, 0x00001890, ... (12 in "
          "all), 5 blocks, 6 instructions\n"
          "          depth 2: header 0x00001100, exits 0x00001200, 1 block, 1 instruction\n");
}

// A worker sends its loops trimmed to what the table shows: the same rows,
// printed the same, sorted and kept by tag the same, with fewer exits.
TEST(LoopTable, TrimmedLoopsMakeTheSameTable) {
  const Function fn{0x1000, 0x4000, "trimmed", std::nullopt};
  const auto tagged = [](sim::view::LoopFacts facts, std::vector<std::string> tags,
                         std::vector<std::string> conditions) {
    facts.traits.tags = std::move(tags);
    facts.traits.conditions = std::move(conditions);
    facts.traits.exit_condition.assign(facts.exits.size(), 0);
    return facts;
  };
  struct Case {
    const char *name;
    PaintedLoop loop;
  };
  sim::view::LoopFacts same_block = nest_loop(1, 0x2000, true, {0x2000}, {0x2100}, 2, 3);
  // Two blocks at one target address: still one target.
  same_block.exits.push_back({0, 2, 0x2000, 0x2100});
  const Case cases[] = {
      {"no exit", loop_in(fn, {{0x1000, 0x1008}}, {nest_loop(1, 0x1000, true, {0x1000}, {}, 1, 2)})},
      {"twelve targets, each twice, nested",
       loop_in(fn, {{0x1000, 0x1008}, {0x1100, 0x1104}},
               {tagged(nest_loop(1, 0x1000, false, run_of(0x1000, 3), run_of(0x1800, 12), 2, 3),
                       {"copy"}, {"rcx == 0"}),
                tagged(nest_loop(2, 0x1100, true, {0x1100}, {0x1200, 0x1800}, 1, 1), {"scan"},
                       {"byte [rdi] == 0"})})},
      {"one target from two blocks", loop_in(fn, {{0x2000, 0x2010}}, {same_block})},
  };
  for (const Case &c : cases) {
    LoopTable whole(false, true), trimmed(false, true);
    PaintedLoop copy = c.loop;
    whole.add(std::move(copy));
    copy = c.loop;
    trim_to_shown(copy);
    size_t exits = 0, all_exits = 0;
    for (size_t i = 0; i < copy.forest.size(); ++i) {
      exits += copy.forest[i].exits.size();
      all_exits += c.loop.forest[i].exits.size();
      EXPECT_TRUE(copy.forest[i].traits.exit_condition.empty()) << c.name;
    }
    EXPECT_LE(exits, all_exits) << c.name;
    EXPECT_LT(exits, std::max<size_t>(all_exits, 1)) << c.name;
    trimmed.add(std::move(copy));
    EXPECT_EQ(printed(trimmed), printed(whole)) << c.name;
    EXPECT_EQ(trimmed.rows().front().tags, whole.rows().front().tags) << c.name;
    for (LoopTable *table : {&whole, &trimmed})
      table->keep_tagged(tag_set({"scan"}));
    EXPECT_EQ(trimmed.rows().size(), whole.rows().size()) << c.name;
  }
}

TEST(LoopTable, SortsAndKeepsTheFirstRows) {
  const Function a{0x1000, 0x2000, "b_second_name", std::nullopt};
  const Function b{0x3000, 0x4000, "a_first_name", std::nullopt};
  struct Case {
    const char *name;
    LoopOrder order;
    std::vector<ea_t> want_first;
  };
  const Case cases[] = {
      {"size: more instructions first", LoopOrder::size, {0x3000, 0x1000, 0x1100}},
      {"address", LoopOrder::address, {0x1000, 0x1100, 0x3000}},
      {"function name, then address", LoopOrder::function, {0x3000, 0x1000, 0x1100}},
  };
  for (const Case &c : cases) {
    LoopTable table(true);
    table.add(loop_in(a, {{0x1000, 0x1008}}, {}));
    table.add(loop_in(a, {{0x1100, 0x1104}}, {}));
    table.add(loop_in(b, {{0x3000, 0x3010}}, {}));
    table.sort(c.order);
    std::vector<ea_t> first;
    for (const LoopRow &row : table.rows()) {
      first.push_back(row.first_ea);
      ASSERT_NE(row.whole, nullptr) << c.name;
      EXPECT_EQ(row.whole->painted.front(), row.first_ea) << c.name;
    }
    EXPECT_EQ(first, c.want_first) << c.name;
    table.keep_first(1);
    ASSERT_EQ(table.rows().size(), 1u) << c.name;
    EXPECT_EQ(table.rows().front().first_ea, c.want_first.front()) << c.name;
  }
}

// Rows that no key tells apart stay in the order they were added in, under
// every order (functions that overlap share loops).
TEST(LoopTable, TiesKeepTheOrderRowsWereAddedIn) {
  const Function c{0x1000, 0x2000, "c", std::nullopt}, a{0x1000, 0x2000, "a", std::nullopt},
      b{0x1000, 0x2000, "b", std::nullopt};
  struct Case {
    const char *name;
    LoopOrder order;
    std::string want;
  };
  const Case cases[] = {
      {"size", LoopOrder::size, "cab"},
      {"address", LoopOrder::address, "cab"},
      {"tags", LoopOrder::tags, "cab"},
      {"function name", LoopOrder::function, "abc"},
  };
  for (const Case &k : cases) {
    LoopTable table(false);
    for (const Function *fn : {&c, &a, &b})
      table.add(loop_in(*fn, {{0x1000, 0x1008}}, {}));
    table.sort(k.order);
    std::string names;
    for (const LoopRow &row : table.rows())
      names += row.function->name.str();
    EXPECT_EQ(names, k.want) << k.name;
  }
}

// The parent of worker processes makes a table part per run of functions on
// several threads and appends the parts in order: the table is the one that
// adding every loop in that order makes, whatever the cuts between parts.
TEST(LoopTable, PartsAppendedInOrderMakeTheTableOfOneAdd) {
  std::deque<Function> functions;
  std::vector<PaintedLoop> loops;
  for (ea_t i = 0; i < 12; ++i) {
    const ea_t start = 0x100000 + i * 0x100;
    // Names and detail lines repeat across functions, so that parts share texts.
    functions.push_back(Function{start, start + 0x100, "f" + std::to_string(i % 5), std::nullopt});
    for (ea_t k = 0; k < 1 + i % 3; ++k) {
      const ea_t at = start + k * 0x40, end = at + 4 * (1 + (i + k) % 4);
      sim::view::LoopFacts outer = nest_loop(1, at, i % 4 != 0, {at, at + 4}, {end}, 2, 5);
      outer.traits.calls = {"g" + std::to_string((i + k) % 3)};
      outer.traits.tags = {i % 2 ? "copy" : "scan"};
      sim::view::LoopFacts inner = nest_loop(2, at + 4, true, {at + 4}, {at, end}, 1, 2);
      inner.traits.calls = {"h"};
      loops.push_back(loop_in(functions.back(), {{at, end}, {end + 8, end + 12}}, {outer, inner}));
    }
  }
  std::vector<size_t> every_loop;
  for (size_t i = 2; i < loops.size(); ++i)
    every_loop.push_back(i);
  struct Case {
    const char *name;
    std::vector<size_t> cuts;  // where each part after the first starts
  };
  const Case cases[] = {
      {"one part", {}},
      {"a part per loop", every_loop},
      {"uneven parts, the first empty", {0, 5, 6, 15}},
  };
  for (const bool keep_whole : {false, true}) {
    for (const Case &c : cases) {
      LoopTable appended(keep_whole, true);
      // A loop added before the parts and one after them share the tables' lists.
      appended.add(PaintedLoop(loops.front()));
      std::vector<size_t> bounds = c.cuts;
      bounds.push_back(loops.size());
      for (size_t first = 1, b = 0; b < bounds.size(); first = std::max(first, bounds[b++])) {
        LoopTable part = appended.part();
        for (size_t i = first; i < std::max(first, bounds[b]); ++i)
          part.add(PaintedLoop(loops[i]));
        appended.append(std::move(part));
      }
      appended.add(PaintedLoop(loops.back()));
      LoopTable want(keep_whole, true);
      for (const PaintedLoop &loop : loops)
        want.add(PaintedLoop(loop));
      want.add(PaintedLoop(loops.back()));
      ASSERT_EQ(appended.rows().size(), want.rows().size()) << c.name;
      for (LoopTable *table : {&appended, &want})
        table->sort(LoopOrder::tags);
      EXPECT_EQ(printed(appended), printed(want)) << c.name;
      for (size_t i = 0; i < want.rows().size(); ++i) {
        EXPECT_EQ(appended.rows()[i].tags, want.rows()[i].tags) << c.name << " row " << i;
        EXPECT_EQ(appended.rows()[i].whole != nullptr, keep_whole) << c.name;
        if (keep_whole) {
          EXPECT_EQ(appended.rows()[i].whole->painted, want.rows()[i].whole->painted) << c.name;
        }
      }
    }
  }
}

// Thousands of rows are printed in parts on several threads: the table is the
// one that a single thread prints, every row once, in order.
TEST(LoopTable, ManyRowsPrintTheSameOnOneThreadAsOnEight) {
  std::deque<Function> functions;
  LoopTable table(false);
  for (ea_t i = 0; i < 9000; ++i) {
    const ea_t start = 0x100000 + i * 0x100;
    functions.push_back(Function{start, start + 0x100, "f" + std::to_string(i), std::nullopt});
    // Sizes by turns, so that sorting scatters the rows.
    const ea_t end = start + 4 * (1 + (i * 7919) % 50);
    table.add(loop_in(functions.back(), {{start, end}},
                      {nest_loop(1, start, true, {start}, {end}, 1, (end - start) / 4)}));
  }
  table.sort(LoopOrder::size);
  // Two threads hold fewer parts at once than there are.
  const unsigned thread_counts[] = {1, 8, 2};
  std::string by_threads[3];
  for (unsigned k = 0; k < 3; ++k) {
    sim::set_thread_count(thread_counts[k]);
    by_threads[k] = printed(table);
  }
  sim::set_thread_count(0);
  EXPECT_EQ(by_threads[0], by_threads[1]);
  EXPECT_EQ(by_threads[0], by_threads[2]);
  // Each row's line: its id, then its function, in the table's order.
  std::istringstream lines(by_threads[1]);
  std::string line;
  std::getline(lines, line);
  size_t id = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("        depth", 0) == 0)
      continue;
    ASSERT_LT(id, table.rows().size()) << line;
    const std::string number = std::to_string(id + 1);
    const std::string want = std::string(6 - number.size(), ' ') + number + "  " +
                             table.rows()[id].function->name.str() + " ";
    ASSERT_EQ(line.substr(0, want.size()), want) << "row " << id + 1;
    ++id;
  }
  EXPECT_EQ(id, table.rows().size());
}

}  // namespace
}  // namespace sim::app
