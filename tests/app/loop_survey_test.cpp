// What the decoding threads read of each function ahead of the walk is what
// the walk would read of the database itself: the same loops, painted
// instructions, forests and traits, also where the database marks an
// instruction head that the function's own decode did not find.
#include "loop_survey.hpp"

#include <gtest/gtest.h>

#include "program.hpp"

namespace sim::app {
namespace {

constexpr size_t FUNCTIONS = 300;  // enough for the decoding threads to start

std::string loop_text(const PaintedLoop &loop) {
  std::string text = loop.function->name.str() + " blocks";
  for (const int b : loop.blocks)
    text += " " + std::to_string(b);
  text += " painted";
  for (const ea_t ea : loop.painted)
    text += " " + hex(ea);
  for (const sim::view::LoopFacts &f : loop.forest) {
    text += " | loop " + std::to_string(f.loop) + " depth " + std::to_string(f.depth) +
            " header " + std::to_string(f.header) + " blocks " + std::to_string(f.block_count) +
            " instructions " + std::to_string(f.instruction_count) + " exits";
    for (const sim::view::LoopExit &e : f.exits)
      text += " " + hex(e.at) + ">" + hex(e.to_ea);
    text += sim::view::traits_note(f);
  }
  return text;
}

// A made-up head inside one of the loops at `at` (none when at is 0), marked
// once the function is decoded and before its survey.
struct Planted {
  ea_t function = 0;
  ea_t at = 0;
};

// Every loop of the first FUNCTIONS functions, read ahead or not.
std::vector<std::string> surveyed(bool read_ahead, bool with_traits, const Planted &planted) {
  std::string error;
  std::unique_ptr<Program> program = Program::open(LIBC_PATH, error);
  EXPECT_NE(program, nullptr) << error;
  if (program == nullptr)
    return {};
  Database &db = program->db();
  const analysis::InstructionFacts *facts = with_traits ? program->instructions() : nullptr;
  std::vector<const Function *> fns = db.functions_by_start();
  fns.resize(std::min(fns.size(), FUNCTIONS));
  if (read_ahead)
    db.plan(fns, survey_reader(facts));
  HostSession session(db);
  EXPECT_TRUE(session.start(MODULE_PATH, error)) << error;
  std::vector<std::string> texts;
  for (const Function *fn : fns) {
    if (planted.at != 0 && fn->start == planted.function) {
      db.function_at(fn->start);
      db.mark_item(planted.at, planted.at + 1, FF_CODE);
    }
    for (const PaintedLoop &loop : survey_function(session, db, *fn, read_ahead ? nullptr : facts))
      texts.push_back(loop_text(loop));
  }
  session.stop();
  EXPECT_TRUE(session.heap_clean());
  return texts;
}

TEST(LoopSurvey, ReadAheadAsTheDatabaseSays) {
  // Where to plant a head: one byte into the first painted instruction of
  // some loop that is longer than a byte.
  Planted planted;
  {
    std::string error;
    std::unique_ptr<Program> program = Program::open(LIBC_PATH, error);
    ASSERT_NE(program, nullptr) << error;
    HostSession session(program->db());
    ASSERT_TRUE(session.start(MODULE_PATH, error)) << error;
    std::vector<const Function *> fns = program->db().functions_by_start();
    for (size_t i = 0; i < fns.size() && i < FUNCTIONS && planted.at == 0; ++i)
      for (const PaintedLoop &loop : survey_function(session, program->db(), *fns[i]))
        if (planted.at == 0 && loop.painted.size() > 1 && loop.painted[1] - loop.painted[0] > 1)
          planted = {fns[i]->start, loop.painted[0] + 1};
    session.stop();
  }
  ASSERT_NE(planted.at, 0u);
  struct Case {
    const char *name;
    bool with_traits;
    Planted planted;
  };
  const Case cases[] = {
      {"with traits", true, {}},
      {"without traits", false, {}},
      {"a head only the database has", true, planted},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> want = surveyed(false, c.with_traits, c.planted);
    const std::vector<std::string> got = surveyed(true, c.with_traits, c.planted);
    ASSERT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(got, want) << c.name;
    if (c.planted.at == 0)
      continue;
    const std::string head = " " + hex(c.planted.at);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [&](const std::string &t) { return t.find(head) != std::string::npos; }))
        << c.name << ": the planted head is painted and listed";
  }
}

}  // namespace
}  // namespace sim::app
