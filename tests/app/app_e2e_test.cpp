// The real module loaded by the host's own classes, on the example ELF: at
// every instruction of every function, the painted addresses are exactly the
// instruction starts of the blocks in the cursor's strongly connected
// component, computed here with Boost on the same chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/strong_components.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "commands.hpp"
#include "example_builds.hpp"
#include "host_session.hpp"
#include "kernel.hpp"
#include "listing.hpp"
#include "loop_survey.hpp"
#include "program.hpp"
#include "instruction_set.hpp"

namespace {

using sim::HostSession;
using sim::app::Program;

constexpr bgcolor_t LOOP_COLOR = 0xC0FFFF;

// The blocks in the component of `block`, or none when it is alone in its
// component without an edge to itself.
std::set<int> component_of(const std::vector<sim::BlockSpec> &chart, int block) {
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
  const int n = static_cast<int>(chart.size());
  Graph g(static_cast<size_t>(n));
  bool self_edge = false;
  for (int b = 0; b < n; ++b)
    for (int s : chart[static_cast<size_t>(b)].successors)
      if (s >= 0 && s < n) {
        boost::add_edge(static_cast<size_t>(b), static_cast<size_t>(s), g);
        if (b == block && s == block)
          self_edge = true;
      }
  std::vector<int> component(static_cast<size_t>(n));
  boost::strong_components(
      g, boost::make_iterator_property_map(component.begin(), boost::get(boost::vertex_index, g)));
  std::set<int> members;
  for (int b = 0; b < n; ++b)
    if (component[static_cast<size_t>(b)] == component[static_cast<size_t>(block)])
      members.insert(b);
  if (members.size() == 1 && !self_edge)
    members.clear();
  return members;
}

int lowest_block_containing(const std::vector<sim::BlockSpec> &chart, ea_t ea) {
  for (size_t i = 0; i < chart.size(); ++i)
    if (chart[i].start <= ea && ea < chart[i].end)
      return static_cast<int>(i);
  return -1;
}

class ExampleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    program = Program::open(EXAMPLE_PATH, error);
    ASSERT_NE(program, nullptr) << error;
    session = std::make_unique<HostSession>(program->db());
    ASSERT_TRUE(session->start(MODULE_PATH, error)) << error;
  }

  sim::FunctionFlow flow_of(const sim::Function &fn) const {
    for (const sim::ImageFunction &f : program->elf()->functions)
      if (f.start == fn.start)
        return sim::analyze_function(*program->elf(), f, true);
    ADD_FAILURE() << "no flow for " << fn.name;
    return {};
  }

  // The component that the module paints at the first instruction of block b.
  std::set<ea_t> painted_at(ea_t ea) {
    session->move(ea);
    return session->painted_addresses();
  }

  std::unique_ptr<Program> program;
  std::unique_ptr<HostSession> session;
};

TEST_F(ExampleHost, PaintsTheCursorsComponentAtEveryInstruction) {
  size_t cursors = 0, painted_cursors = 0;
  for (const sim::Function &fn : program->db().functions()) {
    const sim::FunctionFlow flow = flow_of(fn);
    // The chart the module gets: the database's, without external blocks.
    const std::vector<sim::BlockSpec> chart = program->db().chart_of(fn, FC_NOEXT);
    ASSERT_EQ(chart.size(), flow.blocks.size()) << fn.name;
    for (const sim::Instruction &insn : flow.instructions) {
      const int block = lowest_block_containing(chart, insn.address);
      ASSERT_GE(block, 0) << fn.name << " " << sim::hex(insn.address);
      std::set<ea_t> expected;
      for (int b : component_of(chart, block)) {
        const sim::BlockSpec &chart_block = chart[static_cast<size_t>(b)];
        expected.insert(chart_block.start);
        for (const sim::Instruction &i : flow.instructions)
          if (chart_block.start <= i.address && i.address < chart_block.end)
            expected.insert(i.address);
      }
      session->move(insn.address);
      EXPECT_EQ(session->painted_addresses(), expected)
          << fn.name << " at " << sim::hex(insn.address);
      for (const auto &[ea, color] : session->painted())
        EXPECT_EQ(color, LOOP_COLOR) << sim::hex(ea);
      ++cursors;
      painted_cursors += expected.empty() ? 0 : 1;
    }
  }
  std::cout << cursors << " cursors, " << painted_cursors << " of them in a loop\n";
  EXPECT_GT(painted_cursors, 20u);
  const std::string heap = session->stop();
  std::cout << heap << "\n";
  EXPECT_TRUE(session->heap_clean()) << heap;
  EXPECT_EQ(session->leftover().blocks, 0u);
}

// The compiler kept the shapes that the example is about.
TEST_F(ExampleHost, ExampleHasEveryLoopShape) {
  sim::Database &db = program->db();
  const auto loop_at_some_instruction = [&](const char *name) {
    const sim::Function *fn = db.function_named(name);
    EXPECT_NE(fn, nullptr) << name;
    std::set<int> best;
    if (fn == nullptr)
      return best;
    const std::vector<sim::BlockSpec> chart = db.chart_of(*fn, FC_NOEXT);
    for (size_t b = 0; b < chart.size(); ++b) {
      std::set<int> c = component_of(chart, static_cast<int>(b));
      if (c.size() > best.size())
        best = c;
    }
    return best;
  };
  EXPECT_GE(loop_at_some_instruction("count_up").size(), 2u) << "counting loop";
  EXPECT_GE(loop_at_some_instruction("nested").size(), 3u) << "nested loops";
  EXPECT_EQ(loop_at_some_instruction("string_length").size(), 1u) << "self-loop";
  EXPECT_FALSE(loop_at_some_instruction("find_first").empty()) << "early exit";
  EXPECT_TRUE(loop_at_some_instruction("no_loop").empty()) << "no loop";

  // Two entries: two blocks of the component have predecessors outside it.
  const sim::Function *fn = db.function_named("two_entries");
  ASSERT_NE(fn, nullptr);
  const std::vector<sim::BlockSpec> chart = db.chart_of(*fn, FC_NOEXT);
  const std::set<int> loop = loop_at_some_instruction("two_entries");
  std::set<int> entered;
  for (size_t b = 0; b < chart.size(); ++b)
    for (int s : chart[b].successors)
      if (!loop.count(static_cast<int>(b)) && loop.count(s))
        entered.insert(s);
  EXPECT_EQ(entered.size(), 2u) << "irreducible loop";
  session->stop();
  EXPECT_TRUE(session->heap_clean());
}

// The loop forest that the survey attaches to each loop shows the shape that
// the example's function is about, whichever compiler built it.
TEST(ExampleBuilds, ForestShowsEachShape) {
  using sim::view::LoopFacts;
  const auto exit_targets = [](const LoopFacts &loop) {
    std::set<ea_t> targets;
    for (const sim::view::LoopExit &e : loop.exits)
      targets.insert(e.to_ea);
    return targets;
  };
  struct Shape {
    const char *function;
    const char *what;
    std::function<bool(const std::vector<LoopFacts> &)> holds;
  };
  const Shape shapes[] = {
      {"nested", "its inner loop at depth 2, inside the outer one",
       [](const std::vector<LoopFacts> &f) {
         return f.size() == 2 && f[1].depth == 2 && f[1].parent == f[0].loop &&
                f[1].instruction_count < f[0].instruction_count && f[0].reducible && f[1].reducible;
       }},
      {"two_entries", "one irreducible loop with both entries, its header one of them",
       [](const std::vector<LoopFacts> &f) {
         return f.size() == 1 && !f[0].reducible && f[0].entry_eas.size() == 2 &&
                std::count(f[0].entry_eas.begin(), f[0].entry_eas.end(), f[0].header_ea) == 1;
       }},
      {"find_first", "one loop with two exits: the early one and the end of the count",
       [&](const std::vector<LoopFacts> &f) {
         return f.size() == 1 && f[0].reducible && exit_targets(f[0]).size() == 2;
       }},
      {"string_length", "one self-loop leaving to one place",
       [&](const std::vector<LoopFacts> &f) {
         return f.size() == 1 && f[0].block_count == 1 && exit_targets(f[0]).size() == 1;
       }},
  };
  ASSERT_GT(std::size(example_builds), 0u);
  for (const example_build &build : example_builds) {
    SCOPED_TRACE(build.name);
    std::string error;
    std::unique_ptr<Program> program = Program::open(build.path, error);
    ASSERT_NE(program, nullptr) << error;
    HostSession session(program->db());
    ASSERT_TRUE(session.start(MODULE_PATH, error)) << error;
    for (const Shape &shape : shapes) {
      const sim::Function *fn =
          program->db().function_named(std::string(build.symbol_prefix) + shape.function);
      ASSERT_NE(fn, nullptr) << shape.function;
      const std::vector<sim::app::PaintedLoop> loops =
          sim::app::survey_function(session, program->db(), *fn);
      ASSERT_EQ(loops.size(), 1u) << shape.function;
      const sim::app::PaintedLoop &loop = loops.front();
      ASSERT_FALSE(loop.forest.empty()) << shape.function;
      EXPECT_EQ(loop.forest[0].depth, 1) << shape.function;
      EXPECT_EQ(loop.forest[0].instruction_count, loop.painted.size()) << shape.function;
      EXPECT_EQ(loop.forest[0].block_count, loop.blocks.size()) << shape.function;
      EXPECT_TRUE(shape.holds(loop.forest)) << shape.function << ": want " << shape.what;
    }
    session.stop();
    EXPECT_TRUE(session.heap_clean());
  }
}

// The painting of each function of the example built for AArch64 equals the
// x86-64 build's by the same compiler: the same loops (by nesting depth) of
// the same block counts. Where they legitimately differ: the instructions in
// each loop (fixed-width AArch64 against x86's, compare-and-branch against
// compare then jump), hence the painted addresses and ranges.
TEST(ExampleBuilds, AArch64PaintsAsX86) {
  // The loops of each function: per loop, its depths and block counts.
  using painting = std::map<std::string, std::vector<std::vector<std::pair<int, size_t>>>>;
  const auto paint = [](const example_build &build, painting &out) {
    std::string error;
    std::unique_ptr<Program> program = Program::open(build.path, error);
    ASSERT_NE(program, nullptr) << error;
    HostSession session(program->db());
    ASSERT_TRUE(session.start(MODULE_PATH, error)) << error;
    for (const char *name :
         {"count_up", "nested", "string_length", "find_first", "two_entries", "no_loop", "main"}) {
      const sim::Function *fn = program->db().function_named(name);
      ASSERT_NE(fn, nullptr) << name;
      std::vector<std::vector<std::pair<int, size_t>>> &loops = out[name];
      for (const sim::app::PaintedLoop &loop :
           sim::app::survey_function(session, program->db(), *fn)) {
        loops.emplace_back();
        for (const sim::view::LoopFacts &facts : loop.forest)
          loops.back().emplace_back(facts.depth, facts.block_count);
      }
      std::sort(loops.begin(), loops.end());
    }
    session.stop();
    EXPECT_TRUE(session.heap_clean());
  };
  int compared = 0;
  for (const example_build &arm : example_builds) {
    const std::string name = arm.name;
    if (name.size() < 8 || name.compare(name.size() - 8, 8, "-aarch64") != 0)
      continue;
    const std::string x86_name = name.substr(0, name.size() - 8) + "-64";
    const example_build *x86 = nullptr;
    for (const example_build &build : example_builds)
      if (build.name == x86_name)
        x86 = &build;
    if (!x86)
      continue;
    SCOPED_TRACE(name + " against " + x86_name);
    painting on_arm, on_x86;
    paint(arm, on_arm);
    paint(*x86, on_x86);
    for (const auto &[function, loops] : on_x86)
      EXPECT_EQ(on_arm[function], loops) << function;
    EXPECT_EQ(on_arm["nested"].size(), 1u) << "one component for the nested loops";
    ++compared;
  }
  if (compared == 0)
    GTEST_SKIP() << "no AArch64 build of the example (no aarch64-linux-gnu-gcc)";
}

// show's listing of each function of the example as each compiler built it:
// every block opens with its label line (the function's name for block 0,
// loc_ and its start for the others) with its successors, its loop depth and
// who jumps to or calls it, by name; calls in main name their callees.
TEST(ShowListing, BlockLabelsLoopsAndCrossReferences) {
  const std::regex label_line(
      R"( {10}([^ ]+):  ; block ([0-9]+)( ->( [0-9]+)+)?(, loop depth ([0-9]+))?(  ; xrefs: (.*))?)");
  ASSERT_GT(std::size(example_builds), 0u);
  for (const example_build &build : example_builds) {
    SCOPED_TRACE(build.name);
    std::string error;
    std::unique_ptr<Program> program = Program::open(build.path, error);
    ASSERT_NE(program, nullptr) << error;
    ASSERT_NE(program->xrefs(), nullptr);
    const std::string prefix = build.symbol_prefix;
    std::map<std::string, std::string> listings;
    for (const char *name : {"main", "nested", "count_up"}) {
      const sim::Function *fn = program->db().function_named(prefix + name);
      ASSERT_NE(fn, nullptr) << name;
      const std::vector<sim::BlockSpec> chart = program->db().chart_of(*fn, FC_NOEXT);
      std::ostringstream out;
      sim::app::print_listing(*program, *fn, chart, fn->start, false, out);
      listings[name] = out.str();
      std::istringstream lines(out.str());
      size_t labels = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 10, std::string(10, ' ')) != 0)
          continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, label_line)) << line;
        const size_t block = std::stoul(m[2]);
        ASSERT_LT(block, chart.size()) << line;
        const ea_t start = chart[block].start;
        EXPECT_EQ(m[1].str(), block == 0 ? fn->name.str() : sim::block_label(start)) << line;
        EXPECT_EQ(m[8].str(), program->xrefs()->text(*program->elf(), start)) << line;
        ++labels;
      }
      EXPECT_EQ(labels, chart.size()) << name;
    }
    // main calls nested: the call names it, and nested's first line names main.
    EXPECT_NE(listings["main"].find(std::string(build.call) + " " + prefix + "nested  ; 0x"),
              std::string::npos)
        << listings["main"];
    EXPECT_NE(listings["nested"].find("; xrefs: " + prefix + "main+0x"), std::string::npos)
        << listings["nested"];
    EXPECT_NE(listings["nested"].find(", loop depth 2"), std::string::npos) << listings["nested"];
    EXPECT_NE(listings["count_up"].find(", loop depth 1"), std::string::npos);
  }
}

// The C library: load it and show one function; the time is printed, never
// asserted.
TEST(LibcShow, LoadAndShowOneFunction) {
  const std::string libc = LIBC_PATH;
  if (libc.empty() || !std::ifstream(libc))
    GTEST_SKIP() << "no C library found";
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  std::unique_ptr<Program> program = Program::open(libc, error);
  ASSERT_NE(program, nullptr) << error;
  const auto t1 = std::chrono::steady_clock::now();
  HostSession session(program->db());
  ASSERT_TRUE(session.start(MODULE_PATH, error)) << error;
  std::optional<ea_t> cursor = program->resolve("getenv", error);
  ASSERT_TRUE(cursor) << error;
  std::ostringstream out;
  sim::app::show_cursors(*program, session, {*cursor + 0x10}, false, false, out);
  const auto t2 = std::chrono::steady_clock::now();
  const std::string heap = session.stop();
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << "libc " << libc << ": " << program->db().functions().size() << " functions, load "
            << ms(t1 - t0) << " ms, show getenv " << ms(t2 - t1) << " ms\n";
  EXPECT_NE(out.str().find("getenv"), std::string::npos);
  EXPECT_TRUE(session.heap_clean()) << heap;
}

}  // namespace
