// vantro-sim functions: every function the host knows, with its extent, its
// chart's size, its loops and where its start was learnt.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "commands.hpp"
#include "kernel.hpp"
#include "loop_forest.hpp"
#include "utf8_text.hpp"

namespace sim::app {

namespace {

// Borrows from the program: function points into its database and source is a bare pointer, so
// rows must be printed while the Program is still alive.
struct FunctionRow {
  const Function *function;
  size_t blocks;
  size_t loops;  // the chart's outermost loops: the loops the module paints
  const char *source;
};

// plan() gets the list before the first chart is asked for, and the loop then walks it in that
// same order; a filter or sort of fns belongs before both, not between them.
std::vector<FunctionRow> function_rows(Program &program) {
  Database &db = program.db();
  const std::vector<const Function *> &fns = db.functions_by_start();
  db.plan(fns);
  std::vector<FunctionRow> rows;
  rows.reserve(fns.size());
  for (size_t i = 0; i < fns.size(); ++i) {
    const Function &fn = *fns[i];
    const std::vector<BlockSpec> *chart = db.chart_view(fn, FC_NOEXT);
    size_t loops = 0;
    // A function with no chart, or an empty one, still gets its row, with blocks and loops at 0.
    if (chart != nullptr && !chart->empty())
      loops = sim::analysis::LoopForest::of_blocks(*chart).roots().size();
    rows.push_back({&fn, chart ? chart->size() : 0, loops, program.function_source(fn.start)});
    // The decoding threads' heaps keep what a large function took until told.
    if ((i & 1023) == 1023)
      malloc_trim(0);
  }
  return rows;
}

void print_table(const std::string &binary, const Program &program,
                 const std::vector<FunctionRow> &rows, std::ostream &out) {
  out << rows.size() << (rows.size() == 1 ? " function in " : " functions in ")
      << sim::view::terminal_text(binary) << " ("
      << program.kind() << "), by address:\n";
  // For the rows this holds only the fixed columns: snprintf cuts at 159 characters, so a name of
  // any length goes to the stream on its own.
  char line[160];
  std::snprintf(line, sizeof line, "  %-10s  %-10s  %10s  %6s  %5s  %-12s  %s\n", "start", "end",
                "bytes", "blocks", "loops", "source", "name");
  out << line;
  for (const FunctionRow &row : rows) {
    const Function &fn = *row.function;
    // The strings made by hex() live until the end of the full expression, so their c_str()
    // pointers stay valid during the call. A function from 0x1000 to 0x1040 shows 64 bytes.
    std::snprintf(line, sizeof line, "  %-10s  %-10s  %10u  %6zu  %5zu  %-12s  ", hex(fn.start).c_str(),
                  hex(fn.end).c_str(), fn.end - fn.start, row.blocks, row.loops, row.source);
    out << line << sim::view::terminal_text(fn.name) << "\n";
  }
}

void print_json(const std::string &binary, const Program &program,
                const std::vector<FunctionRow> &rows, std::ostream &out) {
  out << "{\"schema\": 1, \"binary\": " << json_string(binary)
      << ", \"kind\": " << json_string(program.kind()) << ", \"function_count\": " << rows.size()
      << ", \"functions\": [";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Function &fn = *rows[i].function;
    // The separator goes before each object, without a comma for the first, so no trailing comma
    // is left and an empty list still closes as valid JSON.
    out << (i ? ",\n  " : "\n  ") << "{\"name\": " << json_string(fn.name)
        << ", \"start\": " << fn.start << ", \"start_address\": \"" << hex(fn.start)
        << "\", \"end\": " << fn.end << ", \"size\": " << fn.end - fn.start
        << ", \"blocks\": " << rows[i].blocks << ", \"loops\": " << rows[i].loops
        << ", \"source\": " << json_string(rows[i].source) << "}";
  }
  out << "\n]}\n";
}

}  // namespace

// Options are taken out of a copy of the arguments before expect_one_binary looks at the rest,
// which leaves the binary at args[0]. The parse steps share one error string, tested once after
// them.
int functions_command(const Args &given) {
  Args args = given;
  std::string error;
  const bool json = take_flag(args, "--json", error);
  std::optional<uint32_t> base;
  take_base(args, base, error);
  expect_one_binary(args, error);
  if (!error.empty())
    return usage_error("functions", error);

  std::unique_ptr<Program> program = open_program(args[0], base, error);
  if (!program)
    return fail(error);
  const std::vector<FunctionRow> rows = function_rows(*program);
  if (json)
    print_json(args[0], *program, rows, std::cout);
  else
    print_table(args[0], *program, rows, std::cout);
  // Tested after printing, so that output which could not be written ends in a failure instead of
  // 0.
  if (output_failed(error))
    return fail(error);
  return 0;
}

}  // namespace sim::app
