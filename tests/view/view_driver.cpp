// A small front end over sim_view for the tests: the terminal viewer, and the
// HTML page with the painted addresses that the kernel holds at each cursor.
//
//   view_driver view BINARY MODULE [START]
//   view_driver html PAGE JSON BINARY MODULE CURSOR...
//   view_driver loops BINARY MODULE FUNCTION
//
// html writes the page and, as JSON, what the database held at each cursor;
// loops prints every loop of FUNCTION as the module paints it, as JSON.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host_session.hpp"
#include "html_report.hpp"
#include "kernel.hpp"
#include "loop_survey.hpp"
#include "program.hpp"
#include "terminal_view.hpp"

namespace {

// Returns the exit status, so that a command can report and leave in one `return fail(...)`.
int fail(const std::string &message) {
  std::cerr << "view_driver: " << message << "\n";
  return 1;
}

// Answers a null decoder for a program that is not ELF. Otherwise the decoder keeps a bare pointer
// obtained from `program`, so the program must outlive it and whatever holds it.
sim::view::Decoder decoder_of(const sim::app::Program &program) {
  const sim::app::ElfProgram *elf = program.elf();
  if (elf == nullptr)
    return nullptr;
  return [elf](ea_t ea) -> std::optional<sim::view::Decoded> {
    std::optional<sim::app::ElfInstruction> insn = elf->decode(ea);
    if (!insn)
      return std::nullopt;
    return sim::view::Decoded{insn->length, insn->text};
  };
}

// The set gives ascending addresses without duplicates. `out` is longer than its opening bracket
// once an address has been written, which decides whether a comma comes first; an empty set gives
// "[]".
std::string json_addresses(const std::set<ea_t> &addresses) {
  std::string out = "[";
  for (ea_t ea : addresses)
    out += (out.size() > 1 ? ", \"" : "\"") + sim::view::address_text(ea) + "\"";
  return out + "]";
}

int view(const std::vector<std::string> &args) {
  if (args.size() < 2 || args.size() > 3)
    return fail("usage: view BINARY MODULE [START]");
  std::string error;
  std::unique_ptr<sim::app::Program> program = sim::app::Program::open(args[0], error);
  if (!program)
    return fail(error);
  sim::view::ViewOptions options;
  options.module_path = args[1];
  options.decoder = decoder_of(*program);
  options.program = "view_driver";
  // Without START, options.start keeps the default that ViewOptions gives it.
  if (args.size() == 3) {
    std::optional<ea_t> start = program->resolve(args[2], error);
    if (!start)
      return fail(error);
    options.start = *start;
  }
  return sim::view::run_view(program->db(), options, std::cout, std::cerr);
}

// The arguments are PAGE, JSON, BINARY and MODULE at 0 to 3, with the cursors from 4 on. Neither
// output file is written until every cursor has resolved, so a bad cursor leaves both untouched.
int html(const std::vector<std::string> &args) {
  if (args.size() < 5)
    return fail("usage: html PAGE JSON BINARY MODULE CURSOR...");
  std::string error;
  std::unique_ptr<sim::app::Program> program = sim::app::Program::open(args[2], error);
  if (!program)
    return fail(error);
  // Declared after `program`, the session is destroyed before it on every return path, including
  // the early failures, and so never outlasts the database it was given.
  sim::app::HostSession session(program->db());
  if (!session.start(args[3], error))
    return fail(error);
  sim::view::HtmlReport report(program->db(), decoder_of(*program), "vantro-sim: " + args[2]);
  std::string json = "[\n";
  for (size_t i = 4; i < args.size(); ++i) {
    std::optional<ea_t> cursor = program->resolve(args[i], error);
    if (!cursor)
      return fail(error);
    // The move comes first, so that the painted addresses read below belong to this cursor and not
    // to the one before.
    session.move(*cursor);
    report.add_cursor(*cursor);
    json += std::string(i > 4 ? ",\n" : "") + "  {\"cursor\": \"" +
            sim::view::address_text(*cursor) +
            "\", \"painted\": " + json_addresses(session.painted_addresses()) + "}";
  }
  json += "\n]\n";
  std::cout << session.stop() << "\n";
  if (!report.write_file(args[0], error))
    return fail(error);
  std::ofstream out(args[1]);
  out << json;
  // The stream stays false if the file could not be opened, which turns into exit status 1 with
  // the path in the message.
  return out ? 0 : fail(args[1] + ": cannot be written");
}

int loops(const std::vector<std::string> &args) {
  if (args.size() != 3)
    return fail("usage: loops BINARY MODULE FUNCTION");
  std::string error;
  std::unique_ptr<sim::app::Program> program = sim::app::Program::open(args[0], error);
  if (!program)
    return fail(error);
  // Looked up before the module is started, so a misspelt name fails without running any of it.
  const sim::Function *fn = program->db().function_named(args[2]);
  if (fn == nullptr)
    return fail("no function '" + args[2] + "'");
  sim::app::HostSession session(program->db());
  if (!session.start(args[1], error))
    return fail(error);
  std::vector<sim::app::PaintedLoop> found = sim::app::survey_function(session, program->db(), *fn);
  // Sorting fixes the order of the printed list, since the loop below writes `found` as it stands.
  sim::app::sort_largest_first(found);
  std::cout << "[\n";
  // Separators go before each entry but the first, so that no comma trails; a function without
  // loops still prints a valid empty array.
  for (size_t i = 0; i < found.size(); ++i)
    std::cout << (i ? ",\n" : "") << "  {\"painted\": "
              << json_addresses(std::set<ea_t>(found[i].painted.begin(), found[i].painted.end()))
              << "}";
  std::cout << "\n]\n";
  session.stop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return fail("usage: view_driver view|html|loops ...");
  const std::string command = argv[1];
  // With a command and nothing after it, argv + 2 equals argv + argc and the list is empty. Each
  // command checks its own argument count before it indexes.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "view")
    return view(args);
  if (command == "html")
    return html(args);
  if (command == "loops")
    return loops(args);
  return fail("unknown command '" + command + "'");
}
