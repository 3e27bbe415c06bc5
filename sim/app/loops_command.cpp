// vantro-sim loops: every loop of every function as the module paints it, and
// the main job, which shows a cursor in each loop of the bundled example.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "commands.hpp"
#include "kernel.hpp"
#include "loop_survey.hpp"

#ifndef VANTRO_EXAMPLE
#define VANTRO_EXAMPLE "examples/loops"
#endif

namespace sim::app {

namespace {

std::vector<const Function *> by_address(const Database &db) {
  std::vector<const Function *> all;
  for (const Function &fn : db.functions())
    all.push_back(&fn);
  std::stable_sort(all.begin(), all.end(),
                   [](const Function *a, const Function *b) { return a->start < b->start; });
  return all;
}

// A line on stderr that says how far a long survey is, when stderr is a
// terminal: first after a second, then a few times a second, erased at the end.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(isatty(STDERR_FILENO) != 0) {}
  ~Progress() {
    if (drawn_)
      std::fputs("\r\033[K", stderr);
  }
  void update(size_t done, size_t loops) {
    if (!shown_ || (done & 63) != 0)
      return;
    const clock::time_point now = clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
      return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[Kloops: %zu of %zu functions, %zu loops", done, total_, loops);
  }

 private:
  using clock = std::chrono::steady_clock;
  size_t total_;
  bool shown_, drawn_ = false;
  clock::time_point start_ = clock::now(), last_ = start_;
};

std::vector<PaintedLoop> survey(Program &program, HostSession &session,
                                const std::vector<const Function *> &fns) {
  std::vector<PaintedLoop> loops;
  program.db().plan(fns);
  Progress progress(fns.size());
  for (size_t i = 0; i < fns.size(); ++i) {
    std::vector<PaintedLoop> found = survey_function(session, program.db(), *fns[i]);
    std::move(found.begin(), found.end(), std::back_inserter(loops));
    progress.update(i + 1, loops.size());
  }
  return loops;
}

std::string ranges_text(const PaintedLoop &loop) {
  std::string text;
  for (const auto &r : loop.ranges)
    text += (text.empty() ? "" : " ") + hex(r.first) + ".." + hex(r.second);
  return text;
}

void print_loops_json(const std::string &binary, const Program &program,
                      const std::vector<PaintedLoop> &loops, const std::string &heap_json,
                      bool clean, std::ostream &out) {
  out << "{\"binary\": " << json_string(binary) << ", \"kind\": " << json_string(program.kind())
      << ", \"loops\": [";
  for (size_t i = 0; i < loops.size(); ++i) {
    const PaintedLoop &l = loops[i];
    out << (i ? ",\n  " : "\n  ") << "{\"function\": " << json_string(l.function->name)
        << ", \"function_start\": " << l.function->start << ", \"blocks\": [";
    for (size_t k = 0; k < l.blocks.size(); ++k)
      out << (k ? ", " : "") << l.blocks[k];
    out << "], \"instructions\": " << l.painted.size() << ", \"ranges\": [";
    for (size_t k = 0; k < l.ranges.size(); ++k)
      out << (k ? ", " : "") << "[" << l.ranges[k].first << ", " << l.ranges[k].second << "]";
    out << "], \"painted\": [";
    for (size_t k = 0; k < l.painted.size(); ++k)
      out << (k ? ", " : "") << l.painted[k];
    out << "]}";
  }
  out << "\n], \"heap\": " << heap_json << ", \"heap_clean\": " << (clean ? "true" : "false")
      << "}\n";
}

}  // namespace

int loops_command(const Args &given) {
  Args args = given;
  std::string error, module, function;
  const bool one = take_option(args, "--function", function, error);
  take_option(args, "--module", module, error);
  const bool json = take_flag(args, "--json");
  expect_one_binary(args, error);
  if (!error.empty())
    return fail("loops: " + error + " (vantro-sim --help)");

  std::unique_ptr<Program> program = Program::open(args[0], error);
  if (!program)
    return fail(error);
  std::vector<const Function *> fns = by_address(program->db());
  if (one) {
    const std::optional<ea_t> ea = program->resolve(function, error);
    if (!ea)
      return fail(args[0] + ": " + error);
    const Function *fn = program->db().function_at(*ea);
    if (fn == nullptr)
      return fail(args[0] + ": no function at " + hex(*ea));
    fns = {fn};
  }
  HostSession session(program->db());
  if (!session.start(module_path(module), error))
    return fail(error);
  std::vector<PaintedLoop> loops;
  try {
    loops = survey(*program, session, fns);
  } catch (const SurveyMismatch &e) {
    session.stop();
    return fail(args[0] + ": " + e.what());
  }
  sort_largest_first(loops);
  const std::string heap = session.stop();
  if (json) {
    print_loops_json(args[0], *program, loops, session.leftover_json(), session.heap_clean(),
                     std::cout);
  } else {
    std::cout << loops.size() << " loops in " << fns.size() << " functions of " << args[0] << " ("
              << program->kind() << "), largest first:\n";
    for (const PaintedLoop &l : loops)
      std::cout << "  " << l.function->name << ": " << l.blocks.size()
                << (l.blocks.size() == 1 ? " block, " : " blocks, ") << l.painted.size()
                << " instructions, " << ranges_text(l) << "\n";
    std::cout << heap << "\n";
  }
  if (!session.heap_clean())
    return fail("the module left blocks behind or freed wrongly: " + heap);
  return 0;
}

int main_job() {
  const std::string example = VANTRO_EXAMPLE;
  if (!std::ifstream(example))
    return fail("the bundled example " + example +
                " is not built (cmake --build BUILD --target loops_example)");
  std::string error;
  std::unique_ptr<Program> program = Program::open(example, error);
  if (!program)
    return fail(error);
  HostSession session(program->db());
  if (!session.start(module_path(""), error))
    return fail(error);

  // A cursor in the middle of each loop, in address order, then one in the
  // function without loops.
  std::vector<PaintedLoop> loops;
  try {
    loops = survey(*program, session, by_address(program->db()));
  } catch (const SurveyMismatch &e) {
    session.stop();
    return fail(example + ": " + e.what());
  }
  std::vector<ea_t> cursors;
  std::cout << "vantro-sim: the colorize_loops module on the bundled example (examples/loops.c, "
            << program->kind() << ").\nIts " << loops.size()
            << " loops, a cursor in each; '>' marks the cursor's line, '#' a painted one.\n\n";
  for (const PaintedLoop &l : loops)
    cursors.push_back(l.painted[l.painted.size() / 2]);
  if (const Function *plain = program->db().function_named("no_loop"))
    cursors.push_back(plain->start);
  const std::map<std::string, const char *> shapes = {
      {"count_up", "a counting loop"},
      {"nested", "nested loops: one component, painted whole from either loop"},
      {"string_length", "a self-loop: one block jumping to its own start"},
      {"find_first", "a loop with an early exit: the exit path stays unpainted"},
      {"two_entries", "an irreducible loop, entered at two blocks"},
      {"no_loop", "a function without loops: nothing painted"},
  };
  const bool color = use_color(ColorMode::automatic);
  for (ea_t cursor : cursors) {
    const Function *fn = program->db().function_at(cursor);
    auto shape = fn ? shapes.find(fn->name) : shapes.end();
    std::cout << "== " << (fn ? fn->name : hex(cursor));
    if (shape != shapes.end())
      std::cout << ": " << shape->second;
    std::cout << "\n";
    show_cursors(*program, session, {cursor}, color, false, std::cout);
  }
  const std::string heap = session.stop();
  std::cout << heap << "\n";
  return session.heap_clean() ? 0 : fail("the module left blocks behind or freed wrongly");
}

}  // namespace sim::app
