// vantro-sim loops: every loop of every function as the module paints it, and
// the main job, which shows a cursor in each loop of the bundled example.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "discovery.hpp"
#include "kernel.hpp"
#include "heap_at_exit.hpp"
#include "loop_table.hpp"
#include "loop_workers.hpp"
#include "loops_pass.hpp"
#include "text_page.hpp"
#include "worker_threads.hpp"
#include "utf8_text.hpp"

#ifndef VANTRO_EXAMPLE
#define VANTRO_EXAMPLE "examples/loops"
#endif

namespace sim::app {

namespace {

// Without --forest, the lines of each row's forest that the table shows: the
// painted loop and a few inside it (a large function nests hundreds).
constexpr size_t FOREST_LINES = 4;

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
    if (!shown_)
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

struct Survey {
  LoopTable loops;
  std::vector<Unresolved> unresolved;
  // The same for jumps into the middle of an instruction.
  std::vector<Unresolved> into_instructions;
};

// Where the survey's findings go: the table, the lists, the progress line.
PassSink survey_sink(Survey &result, Progress &progress) {
  PassSink sink;
  sink.loops = [&result](std::vector<PaintedLoop> loops) {
    for (PaintedLoop &loop : loops)
      result.loops.add(std::move(loop));
  };
  sink.unresolved = [&result](Unresolved u) { result.unresolved.push_back(std::move(u)); };
  sink.into_instructions = [&result](Unresolved u) {
    result.into_instructions.push_back(std::move(u));
  };
  sink.after_function = [&result, &progress](size_t done) {
    progress.update(done, result.loops.rows().size());
  };
  return sink;
}

unsigned traits_threads() { return std::clamp(available_threads() / 4, 1u, 4u); }

// keep_whole keeps each loop's blocks, instructions and forest beside its row.
// with_traits says what each loop does (where the program has instructions).
Survey survey(Program &program, HostSession &session, const std::vector<const Function *> &fns,
              bool keep_whole, bool with_traits = true) {
  const bool traits = with_traits && program.instructions() != nullptr;
  Survey result{LoopTable(keep_whole, traits), {}, {}};
  Progress progress(fns.size());
  LoopsPass(program, session, traits, traits_threads(), available_threads())
      .run(fns, survey_sink(result, progress));
  return result;
}

// The same in `options.workers` module sessions of their own; answers their
// heap leftovers summed.
HostSession::Leftover survey_by_workers(Program &program, const std::vector<const Function *> &fns,
                                        const WorkerOptions &options, Survey &result) {
  const bool traits = options.with_traits && program.instructions() != nullptr;
  result = Survey{LoopTable(options.keep_whole, traits), {}, {}};
  Progress progress(fns.size());
  return survey_in_workers(program, fns, options, result.loops, survey_sink(result, progress));
}

// "after WHAT: N jumps in M functions; ..." for unresolved (not empty).
std::string unresolved_text(const std::string &what, const std::vector<Unresolved> &unresolved) {
  size_t jumps = 0;
  uint64_t bytes = 0;
  for (const Unresolved &u : unresolved) {
    jumps += u.jumps.size();
    bytes += u.bytes_in_no_block;
  }
  const Unresolved &first = unresolved.front();
  return "after " + what + ": " + std::to_string(jumps) + " jumps in " +
         std::to_string(unresolved.size()) + " functions; " + std::to_string(bytes) +
         " bytes of those functions are in no block, so in no loop above (first: " +
         first.function->name + " at " + hex(first.jumps.front()) + ")";
}

// --workers N, else one per CPU this process may use, and no more than a few
// hundred functions each make worth a process (at most one per 256); never
// more than one per function. 1 is one session in this process.
unsigned worker_count(const std::optional<unsigned> &asked, size_t functions) {
  const size_t wanted =
      asked ? *asked : std::min<size_t>(available_threads(), (functions + 255) / 256);
  return static_cast<unsigned>(std::max<size_t>(1, std::min(wanted, functions)));
}

bool parse_loop_order(const std::string &text, LoopOrder &order) {
  if (text == "size")
    order = LoopOrder::size;
  else if (text == "address")
    order = LoopOrder::address;
  else if (text == "function")
    order = LoopOrder::function;
  else if (text == "tags")
    order = LoopOrder::tags;
  else
    return false;
  return true;
}

const char *order_text(LoopOrder order) {
  switch (order) {
    case LoopOrder::address:
      return "by address";
    case LoopOrder::function:
      return "by function";
    case LoopOrder::tags:
      return "tagged first";
    case LoopOrder::size:
      break;
  }
  return "largest first";
}

// How many functions each source gave: {"symbol": 12, "call": 40}, in
// source order, only the sources that gave any; {} for a fixture.
void write_discovery_json(const Program &program, std::ostream &out) {
  size_t counts[function_source_count] = {};
  if (const Image *image = program.elf())
    for (const ImageFunction &function : image->functions)
      ++counts[static_cast<size_t>(function.source)];
  out << "{";
  const char *separator = "";
  for (size_t i = 0; i < function_source_count; ++i) {
    if (counts[i] == 0)
      continue;
    out << separator << json_string(function_source_name(static_cast<FunctionSource>(i)))
        << ": " << counts[i];
    separator = ", ";
  }
  out << "}";
}

template <class Number>
void put_numbers(TextPage &page, const std::vector<Number> &numbers) {
  for (size_t k = 0; k < numbers.size(); ++k) {
    if (k)
      page << ", ";
    page.number(numbers[k]);
  }
}

// [[start, end], ...], each bound as "0x..." text or as a number.
void put_ranges(TextPage &page, const std::vector<std::pair<ea_t, ea_t>> &ranges, bool as_text) {
  const char *const quote = as_text ? "\"" : "";
  for (size_t k = 0; k < ranges.size(); ++k) {
    page << (k ? ", " : "") << "[";
    for (int side = 0; side < 2; ++side) {
      const ea_t ea = side == 0 ? ranges[k].first : ranges[k].second;
      page << (side ? ", " : "") << quote;
      if (as_text)
        page.address(ea);
      else
        page.number(ea);
      page << quote;
    }
    page << "]";
  }
}

// Where each part of --json's loops starts, then the end: parts of about the
// same size, some tens a thread, so that the threads end together and the two
// parts a thread that are held at once are a small share of the text. The
// largest loops come first, each a hundred times the size of most.
std::vector<size_t> json_parts(const std::deque<LoopRow> &loops, unsigned threads) {
  std::vector<uint64_t> weights(loops.size());
  uint64_t total = 0;
  for (size_t i = 0; i < loops.size(); ++i) {
    const PaintedLoop &l = *loops[i].whole;
    // Roughly the numbers it lists, each a few bytes; an exit says four.
    uint64_t weight = 16 + l.painted.size() + l.blocks.size() + 4 * l.ranges.size();
    for (const sim::view::LoopFacts &f : l.forest)
      weight += 16 + 2 * f.entries.size() + 4 * f.exits.size();
    weights[i] = weight;
    total += weight;
  }
  const uint64_t part = std::max<uint64_t>(total / (32 * uint64_t{threads}), 1);
  std::vector<size_t> bounds = {0};
  uint64_t held = 0;
  for (size_t i = 0; i < loops.size(); ++i) {
    held += weights[i];
    if (held >= part || i + 1 == loops.size()) {
      bounds.push_back(i + 1);
      held = 0;
    }
  }
  if (bounds.size() == 1)
    bounds.push_back(0);
  return bounds;
}

// Loop number i (from 0) of --json, after the one before it; the forest goes
// through stream, whose buffer writes into page.
void put_loop_json(TextPage &page, std::ostream &stream, const Program &program, size_t i,
                   const LoopRow &row) {
  const PaintedLoop &l = *row.whole;
  page << (i ? ",\n  " : "\n  ") << "{\"id\": ";
  page.number(i + 1);
  page << ", \"function\": " << json_string(l.function->name) << ", \"function_start\": ";
  page.number(l.function->start);
  page << ", \"function_address\": \"";
  page.address(l.function->start);
  page << "\", \"header_address\": \"";
  page.address(row.header_ea);
  page << "\", \"entry_count\": ";
  page.number(row.entry_count);
  page << ", \"range_addresses\": [";
  put_ranges(page, l.ranges, true);
  page << "], \"blocks\": [";
  put_numbers(page, l.blocks);
  page << "], \"instructions\": ";
  page.number(l.painted.size());
  page << ", \"ranges\": [";
  put_ranges(page, l.ranges, false);
  page << "], \"painted\": [";
  put_numbers(page, l.painted);
  page << "], \"forest\": ";
  write_loop_facts_json(l.forest, stream);
  stream.flush();
  page << ", \"function_source\": " << json_string(program.function_source(l.function->start))
       << "}";
}

void print_loops_json(const std::string &binary, const Program &program, size_t functions,
                      size_t total, const std::deque<LoopRow> &loops, const Survey &found,
                      const std::string &heap_json, bool clean, std::ostream &out) {
  // Made in a page of text: a large image's loops are hundreds of megabytes
  // of numbers.
  TextPage page(out);
  page << "{\"schema\": 2, \"binary\": " << json_string(binary)
       << ", \"kind\": " << json_string(program.kind()) << ", \"function_count\": ";
  page.number(functions);
  page << ", \"loop_count\": ";
  page.number(total);
  page << ", \"loops\": [";
  page.flush();
  // The loops in parts on every thread, written in order.
  const unsigned threads = available_threads();
  const std::vector<size_t> bounds = json_parts(loops, threads);
  write_in_parts(out, bounds.size() - 1, threads, [&](size_t k, TextPage &part) {
    PageBuffer buffer(part);
    std::ostream stream(&buffer);
    for (size_t i = bounds[k]; i < bounds[k + 1]; ++i)
      put_loop_json(part, stream, program, i, loops[i]);
  });
  for (const auto &[key, list] : {std::make_pair("unresolved_jumps", &found.unresolved),
                                   std::make_pair("jumps_into_instructions",
                                                  &found.into_instructions)}) {
    page << "\n], \"" << key << "\": [";
    for (size_t i = 0; i < list->size(); ++i) {
      const Unresolved &u = (*list)[i];
      page << (i ? ",\n  " : "\n  ") << "{\"function\": " << json_string(u.function->name)
           << ", \"function_start\": ";
      page.number(u.function->start);
      page << ", \"function_address\": \"";
      page.address(u.function->start);
      page << "\", \"jumps\": [";
      put_numbers(page, u.jumps);
      page << "], \"bytes_in_no_block\": ";
      page.number(u.bytes_in_no_block);
      page << ", \"function_source\": " << json_string(program.function_source(u.function->start))
           << "}";
      page.flush_if_full();
    }
  }
  page << "\n], \"discovery\": ";
  page.flush();
  write_discovery_json(program, out);
  page << ", \"heap\": " << heap_json << ", \"heap_clean\": " << (clean ? "true" : "false")
       << "}\n";
}

}  // namespace

int loops_command(const Args &given) {
  Args args = given;
  std::string error, module, function, top_text, sort_text = "size", tag_text_given, workers_text;
  const bool one = take_option(args, "--function", function, error);
  take_option(args, "--module", module, error);
  const bool top = take_option(args, "--top", top_text, error);
  take_option(args, "--sort", sort_text, error);
  const bool filtered = take_option(args, "--tag", tag_text_given, error);
  const bool json = take_flag(args, "--json", error);
  const bool no_traits = take_flag(args, "--no-traits", error);
  const bool discovery = take_flag(args, "--discovery", error);
  const bool whole_forest = take_flag(args, "--forest", error);
  const bool workers_given = take_option(args, "--workers", workers_text, error);
  std::optional<uint32_t> base;
  take_base(args, base, error);
  LoopOrder order = LoopOrder::size;
  if (error.empty() && !parse_loop_order(sort_text, order))
    error = "--sort takes size, address, function or tags, not '" + sort_text + "'";
  const std::optional<TagSet> wanted = tag_filter(tag_text_given);
  if (error.empty() && filtered && !wanted)
    error = "--tag takes " + tag_names() + ", not '" + tag_text_given + "'";
  if (error.empty() && no_traits && (filtered || order == LoopOrder::tags))
    error = "--no-traits leaves out the tags that --tag and --sort tags need";
  size_t top_count = 0;
  if (error.empty() && top) {
    char *end = nullptr;
    const unsigned long long n = std::strtoull(top_text.c_str(), &end, 10);
    if (top_text.empty() || top_text[0] == '-' || *end != '\0' || n == 0)
      error = "--top takes a count of loops from 1, not '" + top_text + "'";
    top_count = static_cast<size_t>(n);
  }
  std::optional<unsigned> workers_asked;
  if (error.empty() && workers_given) {
    workers_asked = parse_thread_count(workers_text.c_str());
    if (!workers_asked)
      error = "--workers takes a count of processes from 1 to 1024, not '" + workers_text + "'";
  }
  expect_one_binary(args, error);
  if (!error.empty())
    return usage_error("loops", error);

  std::unique_ptr<Program> program = open_program(args[0], base, error);
  if (!program)
    return fail(error);
  std::vector<const Function *> fns = program->db().functions_by_start();
  if (one) {
    const std::optional<ea_t> ea = program->resolve(function, error);
    if (!ea)
      return fail(args[0] + ": " + error);
    const Function *fn = program->db().function_at(*ea);
    if (fn == nullptr)
      return fail(args[0] + ": " + hex(*ea) + " is " + program->no_function_text(*ea));
    fns = {fn};
  }
  const unsigned workers = worker_count(workers_asked, fns.size());
  Survey found{LoopTable(json), {}, {}};
  HostSession::Leftover left;
  bool surveyed = false;
  if (workers > 1) {
    WorkerOptions options;
    options.module_path = module_path(module);
    options.with_traits = !no_traits;
    options.keep_whole = json;
    options.workers = workers;
    options.threads = available_threads();
    try {
      left = survey_by_workers(*program, fns, options, found);
      surveyed = true;
    } catch (const SurveyMismatch &e) {
      return fail(args[0] + ": " + e.what());
    } catch (const WorkersFailed &e) {
      return fail(e.what());
    } catch (const NoWorkers &) {
      // Slower, and the same: one session here.
    }
  }
  if (!surveyed) {
    HostSession session(program->db());
    if (!session.start(module_path(module), error))
      return fail(error);
    try {
      found = survey(*program, session, fns, json, !no_traits);
    } catch (const SurveyMismatch &e) {
      session.stop();
      return fail(args[0] + ": " + e.what());
    }
    session.stop();
    left = session.leftover();
  }
  LoopTable &loops = found.loops;
  if (filtered)
    loops.keep_tagged(*wanted);
  loops.sort(order);
  const size_t total = loops.rows().size();
  if (top)
    loops.keep_first(top_count);
  const std::string heap = HostSession::heap_text(left);
  const bool clean = HostSession::is_clean(left);
  {
    // --json of a large image is hundreds of megabytes in millions of pieces.
    BlockBuffer blocks(std::cout);
    std::ostream out(&blocks);
    if (json) {
      print_loops_json(args[0], *program, fns.size(), total, loops.rows(), found,
                       HostSession::leftover_json(left), clean, out);
    } else {
      out << total << " loops";
      if (filtered)
        out << " tagged " << tag_text_given;
      out << " in " << fns.size() << " functions of " << sim::view::terminal_text(args[0])
          << " (" << program->kind() << "), " << order_text(order);
      if (loops.rows().size() < total)
        out << ", the first " << loops.rows().size() << " shown";
      out << ":\n";
      if (discovery && program->elf())
        out << "functions by source: " << discovery_summary(program->elf()->functions) << "\n";
      if (!loops.rows().empty())
        loops.print(out, whole_forest ? SIZE_MAX : FOREST_LINES);
      if (!found.unresolved.empty())
        out << sim::view::terminal_text(
                   unresolved_text("an unresolved indirect jump", found.unresolved))
            << "\n";
      if (!found.into_instructions.empty())
        out << sim::view::terminal_text(unresolved_text(
                   "a jump into the middle of an instruction", found.into_instructions))
            << "\n";
    }
  }
  const int status =
      clean ? report_heap(heap) : fail("the module left blocks behind or freed wrongly: " + heap);
  leave_to_exit(std::move(found));
  Program::leave_to_exit(program);
  return status;
}

namespace {

// One build of the example: a cursor in the middle of each loop of its shape
// functions, in address order, then one in the function without loops.
int show_example(const std::string &example, const std::string &heading) {
  std::string error;
  std::unique_ptr<Program> program = Program::open(example, error);
  if (!program)
    return fail(error);
  HostSession session(program->db());
  if (!session.start(module_path(""), error))
    return fail(error);
  const std::map<std::string, const char *> shapes = {
      {"count_up", "a counting loop"},
      {"nested", "nested loops: one component, painted whole from either loop"},
      {"string_length", "a self-loop: one block jumping to its own start"},
      {"find_first", "a loop with an early exit: the exit path stays unpainted"},
      {"two_entries", "an irreducible loop, entered at two blocks"},
      {"no_loop", "a function without loops: nothing painted"},
  };
  // An i386 PE image names C functions with a leading underscore.
  const auto shape_of = [&](const Function *fn) {
    if (fn == nullptr)
      return shapes.end();
    auto found = shapes.find(fn->name);
    if (found == shapes.end() && fn->name.size() > 1 && fn->name[0] == '_')
      found = shapes.find(fn->name.str().substr(1));
    return found;
  };
  std::vector<const Function *> fns;
  for (const Function *fn : program->db().functions_by_start())
    if (shape_of(fn) != shapes.end())
      fns.push_back(fn);
  Survey found{LoopTable(true), {}, {}};
  try {
    found = survey(*program, session, fns, true);
  } catch (const SurveyMismatch &e) {
    session.stop();
    return fail(example + ": " + e.what());
  }
  found.loops.sort(LoopOrder::address);
  const std::deque<LoopRow> &loops = found.loops.rows();
  std::cout << heading << " (examples/loops.c, " << program->kind() << ").\nIts " << loops.size()
            << " loops, a cursor in each; '>' marks the cursor's line, '#' a painted one.\n\n";
  std::vector<ea_t> cursors;
  for (const LoopRow &l : loops)
    cursors.push_back(l.whole->painted[l.whole->painted.size() / 2]);
  for (const Function *fn : fns)
    if (shape_of(fn)->first == "no_loop")
      cursors.push_back(fn->start);
  const bool color = use_color(ColorMode::automatic);
  for (ea_t cursor : cursors) {
    const Function *fn = program->db().function_at(cursor);
    auto shape = shape_of(fn);
    std::cout << "== " << (fn ? sim::view::terminal_text(fn->name) : hex(cursor));
    if (shape != shapes.end())
      std::cout << ": " << shape->second;
    std::cout << "\n";
    show_cursors(*program, session, {cursor}, color, false, std::cout);
  }
  const std::string heap = session.stop();
  if (!session.heap_clean())
    return fail("the module left blocks behind or freed wrongly: " + heap);
  return report_heap(heap);
}

}  // namespace

int main_job() {
  const std::string example = VANTRO_EXAMPLE;
  if (!std::ifstream(example))
    return fail("the bundled example " + example +
                " is not built (cmake --build BUILD --target loops_example)");
  const int status =
      show_example(example, "vantro-sim: the colorize_loops module on the bundled example");
  if (status != 0)
    return status;
  // The 64-bit ARM build; absent without the cross compiler.
  const std::string aarch64 = bundled_aarch64_example();
  if (std::ifstream(aarch64)) {
    std::cout << "\n";
    const int arm_status = show_example(aarch64, "The same example built for 64-bit ARM");
    if (arm_status != 0)
      return arm_status;
  }
  // The build that the host's own users open; absent without MinGW.
  const std::string windows = bundled_windows_example();
  if (!std::ifstream(windows))
    return 0;
  std::cout << "\n";
  return show_example(windows, "The same example built by MinGW as the host's users run it");
}

}  // namespace sim::app
