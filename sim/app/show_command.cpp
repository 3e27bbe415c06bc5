// vantro-sim show: listings of the functions under cursors, as painted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "commands.hpp"
#include "html_report.hpp"
#include "kernel.hpp"
#include "listing.hpp"
#include "listing_items.hpp"
#include "output_path.hpp"
#include "output_stream.hpp"
#include "loop_nest.hpp"
#include "utf8_text.hpp"

namespace sim::app {

// Flushes stdout first, so that on a shared terminal the message follows the output already
// written. The answer is the exit status 1, which lets a caller end with return fail(...).
int fail(const std::string &message) {
  std::cout.flush();
  // One line, whatever the names in it hold.
  std::cerr << "vantro-sim: " << sim::view::terminal_text(message) << "\n";
  return 1;
}

// Answers what Program::open gives, null included, and leaves it to the caller to report error.
// The rebase note goes to stderr, which keeps it out of the JSON on stdout.
std::unique_ptr<Program> open_program(const std::string &path, const std::optional<uint32_t> &base,
                                      std::string &error) {
  PeLoadOptions options;
  options.base = base;
  std::unique_ptr<Program> program = Program::open(path, error, options);
  if (program && !program->rebase_note().empty()) {
    std::cout.flush();
    std::cerr << program->rebase_note() << "\n";
  }
  return program;
}

// Stands in when no --cursor is given. error is written only when the answer is nullopt.
std::optional<ea_t> default_cursor(const Program &program, std::string &error) {
  const Function *fn = program.default_function();
  if (fn == nullptr) {
    error = program.path() + ": no function to show";
    return std::nullopt;
  }
  return fn->start;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  // A name in an image may hold any bytes; JSON is UTF-8.
  for (char c : sim::view::valid_utf8(text)) {
    // char may be signed: without the cast a byte of 0x80 or more would be negative, pass the test
    // for controls and be escaped in the middle of a UTF-8 sequence.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes the members without braces around them, so that the caller can place them inside an
// object of its own. A value that is not known is written as null rather than left out, so each
// loop has the same keys.
void write_traits_json(const analysis::LoopTraits &t, std::ostream &out) {
  out << "\"trip_count\": ";
  if (t.trip_count)
    out << *t.trip_count;
  else
    out << "null";
  out << ", \"induction\": ";
  if (t.induction) {
    const analysis::Induction &i = *t.induction;
    out << "{\"location\": " << json_string(i.location) << ", \"step\": " << i.step
        << ", \"start\": " << (i.start ? std::to_string(*i.start) : "null")
        << ", \"bound\": " << (i.bound ? std::to_string(*i.bound) : "null") << "}";
  } else {
    out << "null";
  }
  const auto strings = [&out](const std::vector<std::string> &list) {
    out << "[";
    for (size_t k = 0; k < list.size(); ++k)
      out << (k ? ", " : "") << json_string(list[k]);
    out << "]";
  };
  out << ", \"tags\": ";
  strings(t.tags);
  out << ", \"calls\": ";
  strings(t.calls);
  out << ", \"more_calls\": " << (t.more_calls ? "true" : "false")
      << ", \"indirect_call\": " << (t.indirect_call ? "true" : "false") << ", \"walks\": [";
  for (size_t k = 0; k < t.walks.size(); ++k) {
    const analysis::MemoryWalk &w = t.walks[k];
    out << (k ? ", " : "") << "{\"operand\": " << json_string(w.operand)
        << ", \"stride\": " << w.stride << ", \"width\": " << w.width
        << ", \"load\": " << (w.load ? "true" : "false")
        << ", \"store\": " << (w.store ? "true" : "false") << ", \"table\": ";
    if (w.table)
      out << "{\"address\": \"" << hex(w.table_address) << "\", \"name\": " << json_string(w.table_name)
          << "}";
    else
      out << "null";
    out << "}";
  }
  char score[16];
  // Three fixed decimals, 0.5 as 0.500, whatever precision the stream is set to.
  std::snprintf(score, sizeof score, "%.3f", t.flattening);
  out << "], \"more_walks\": " << (t.more_walks ? "true" : "false") << ", \"flattening\": " << score;
}

// A loop's parent is written as its place in this array, not as its forest number. With loop 5
// (parent 2) at place 0 and loop 2 (no parent) at place 1, the parents written are 1 and -1. A
// parent that is not in the list also gives -1.
void write_loop_facts_json(const std::vector<sim::view::LoopFacts> &loops, std::ostream &out) {
  std::map<int, size_t> index;  // forest number -> place in the array
  for (size_t k = 0; k < loops.size(); ++k)
    index[loops[k].loop] = k;
  out << "[";
  for (size_t k = 0; k < loops.size(); ++k) {
    const sim::view::LoopFacts &f = loops[k];
    const auto parent = index.find(f.parent);
    out << (k ? ", " : "") << "{\"depth\": " << f.depth
        << ", \"parent\": " << (parent == index.end() ? -1 : static_cast<long>(parent->second))
        << ", \"header\": " << f.header_ea << ", \"header_block\": " << f.header
        << ", \"reducible\": " << (f.reducible ? "true" : "false") << ", \"entries\": [";
    for (size_t e = 0; e < f.entry_eas.size(); ++e)
      out << (e ? ", " : "") << f.entry_eas[e];
    out << "], \"entry_blocks\": [";
    for (size_t e = 0; e < f.entries.size(); ++e)
      out << (e ? ", " : "") << f.entries[e];
    out << "], \"exits\": [";
    const analysis::LoopTraits &t = f.traits;
    // An exit past the end of exit_condition gets null, so condition_of is asked only for
    // conditions that exist.
    for (size_t e = 0; e < f.exits.size(); ++e)
      out << (e ? ", " : "") << "{\"from_block\": " << f.exits[e].from
          << ", \"to_block\": " << f.exits[e].to << ", \"at\": " << f.exits[e].at
          << ", \"to\": " << f.exits[e].to_ea << ", \"condition\": "
          << (e < t.exit_condition.size() ? json_string(t.condition_of(e)) : "null") << "}";
    out << "], \"block_count\": " << f.block_count << ", \"instructions\": " << f.instruction_count
        << ", ";
    write_traits_json(f.traits, out);
    out << "}";
  }
  out << "]";
}

// Matches the exact lower-case words; on any other text mode keeps its value and the answer is
// false.
bool parse_color_mode(const std::string &text, ColorMode &mode) {
  if (text == "auto")
    mode = ColorMode::automatic;
  else if (text == "always")
    mode = ColorMode::always;
  else if (text == "never")
    mode = ColorMode::never;
  else
    return false;
  return true;
}

// always and never decide at once. automatic needs a terminal on stdout, no NO_COLOR in the
// environment (set but empty still counts as set) and a TERM other than dumb; an unset TERM does
// not rule colour out.
bool use_color(ColorMode mode) {
  if (mode != ColorMode::automatic)
    return mode == ColorMode::always;
  const char *term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr &&
         !(term != nullptr && std::string(term) == "dumb");
}

namespace {

// Block ranges are half-open, so an address equal to one block's end belongs to the block that
// starts there. Answers -1 when no block holds ea, as with the empty chart that show_cursors
// passes for a cursor outside functions.
int block_of(const std::vector<BlockSpec> &chart, ea_t ea) {
  for (size_t i = 0; i < chart.size(); ++i)
    if (chart[i].start <= ea && ea < chart[i].end)
      return static_cast<int>(i);
  return -1;
}

// The address alone outside a function, with the function's name at its start, and with name and
// offset elsewhere: 0x1014 in a function f that starts at 0x1000 ends in (f+0x14).
std::string where(const Function *fn, ea_t ea) {
  if (fn == nullptr)
    return hex(ea);
  if (ea == fn->start)
    return hex(ea) + " (" + fn->name + ")";
  char off[16];
  std::snprintf(off, sizeof off, "+0x%x", ea - fn->start);
  return hex(ea) + " (" + fn->name + off + ")";
}

// The text form of one cursor: heading, listing, paint totals, the module's messages and a blank
// line. Names and messages come from the image and the module and may hold any bytes, so they go
// through terminal_text.
void print_text(const Program &program, const Function *fn, const std::vector<BlockSpec> &chart,
                ea_t cursor, const std::vector<std::string> &messages,
                bool color, std::ostream &out) {
  using sim::view::terminal_text;
  out << "cursor " << terminal_text(where(fn, cursor));
  if (fn == nullptr) {
    out << ": " << program.no_function_text(cursor) << "\n";
  } else {
    out << " in " << terminal_text(fn->name) << " [" << hex(fn->start) << ", " << hex(fn->end)
        << "), " << chart.size() << " blocks";
    const int block = block_of(chart, cursor);
    if (block >= 0)
      out << ", block " << block;
    out << "\n";
    print_listing(program, *fn, chart, cursor, color, out, true);
  }
  // Counts over the whole database, not just the function listed. The map's order puts the colours
  // in ascending order, so the line does not depend on the order of painting: three items in one
  // colour and one in another might give ", 3 in 0x00ff00, 1 in 0xff0000".
  std::map<bgcolor_t, size_t> by_color;
  program.db().visit_colored([&](ea_t, bgcolor_t c) {
    ++by_color[c];
    return true;
  });
  if (by_color.empty()) {
    out << "painted: nothing\n";
  } else {
    out << "painted: " << program.db().colored_count() << " items";
    for (const auto &[c, n] : by_color) {
      char text[32];
      std::snprintf(text, sizeof text, ", %zu in 0x%06x", n, c);
      out << text;
    }
    out << "\n";
  }
  for (const std::string &m : messages)
    out << "message: " << terminal_text(m) << "\n";
  out << "\n";
}

// Writes one object of the cursors array; show_cursors puts the commas between them. Without a
// function, "function" is null and the keys about its range, blocks, loops and listing are absent,
// while the painted items and the messages are written in either case.
void print_json(const Program &program, const Function *fn, const std::vector<BlockSpec> &chart,
                ea_t cursor, const std::vector<std::string> &messages,
                std::ostream &out) {
  out << "{\"cursor\": " << cursor << ", \"cursor_address\": \"" << hex(cursor)
      << "\", \"function\": ";
  if (fn == nullptr) {
    out << "null";
  } else {
    out << json_string(fn->name) << ", \"start\": " << fn->start << ", \"end\": " << fn->end
        << ", \"cursor_block\": " << block_of(chart, cursor) << ", \"block_count\": "
        << chart.size() << ", \"blocks\": [";
    // The array stops at MAX_LISTED_LINES blocks, but block_count above gives the chart's full
    // size, so a reader can tell that it was cut.
    for (size_t i = 0; i < chart.size() && i < MAX_LISTED_LINES; ++i) {
      out << (i ? ", " : "") << "{\"start\": " << chart[i].start << ", \"end\": " << chart[i].end
          << ", \"successors\": [";
      for (size_t k = 0; k < chart[i].successors.size(); ++k)
        out << (k ? ", " : "") << chart[i].successors[k];
      out << "]}";
    }
    out << "], \"loops\": ";
    std::vector<sim::view::LoopFacts> around;
    const int block = block_of(chart, cursor);
    const sim::view::LoopNest nest(program.db(), chart, program.instructions());
    // Climbs from the loop of the cursor's block through its parents until a negative number, so
    // an inner loop comes before those around it. A cursor in no block leaves the array empty.
    if (block >= 0)
      for (int l = nest.forest().loop_of(block); l >= 0; l = nest.forest().parent(l))
        around.push_back(nest.facts(l));
    write_loop_facts_json(around, out);
    out << ", \"function_address\": \"" << hex(fn->start) << "\", \"listing\": [";
    const std::map<ea_t, std::string> notes = sim::view::listing_notes(program.db(), *fn, nest, block);
    // Lines are written as the visit reaches them, not gathered first. The totals are known only
    // when it returns, which is why listing_lines and listing_first follow the array.
    bool first_line = true;
    const ListedLines listed = visit_listing(program, *fn, chart, nest, cursor, [&](const ListingLine &line) {
      out << (first_line ? "" : ", ") << "{\"item_address\": \"" << hex(line.address)
          << "\", \"bytes\": \"";
      for (size_t b = 0; b < line.bytes.size(); ++b) {
        // Room for a space, two digits and the terminator, so bytes 0x55 0x8b come out as "55 8b".
        char part[4];
        std::snprintf(part, sizeof part, "%s%02x", b ? " " : "", line.bytes[b]);
        out << part;
      }
      out << "\", \"text\": " << json_string(line.text)
          << ", \"cursor\": " << (line.cursor ? "true" : "false")
          << ", \"painted\": " << (line.color ? "true" : "false") << ", \"block\": " << line.block
          << ", \"code\": " << (line.code ? "true" : "false")
          << ", \"reached\": " << (line.reached ? "true" : "false");
      // What the text listing writes after the item's text: "unreached", the loop notes.
      const auto note = notes.find(line.address);
      const std::string comment = sim::view::item_comment(line.code, line.reached,
                                                          note == notes.end() ? "" : note->second);
      if (!comment.empty())
        out << ", \"comment\": " << json_string(comment);
      // The block's label line, as the text listing, the viewer and the page write it.
      if (line.block >= 0)
        out << ", \"label\": " << json_string(line.label) << ", \"label_comment\": "
            << json_string(sim::view::label_comment(line.successor_labels, line.loop_depth,
                                                    line.xrefs));
      // Bytes that the file does not hold are not spelled out.
      if (line.bytes.size() != line.size)
        out << ", \"size\": " << line.size;
      out << "}";
      first_line = false;
    });
    out << "], \"listing_lines\": " << listed.total << ", \"listing_first\": " << listed.first;
  }
  out << ", \"painted_count\": " << program.db().colored_count() << ", \"painted\": [";
  // Serves both as the test for a comma and as the limit: once MAX_LISTED_LINES items are written
  // the callback answers false to end the visit. painted_count still gives the full number.
  size_t listed = 0;
  program.db().visit_colored([&](ea_t ea, bgcolor_t c) {
    out << (listed ? ", " : "") << "{\"address\": " << ea << ", \"color\": " << c << "}";
    return ++listed < MAX_LISTED_LINES;
  });
  out << "], \"messages\": [";
  for (size_t i = 0; i < messages.size(); ++i)
    out << (i ? ", " : "") << json_string(messages[i]);
  out << "]}";
}

// The addresses whose references show prints: the block starts of the
// cursors' functions, which their label lines name, or with the page all of
// the functions' addresses, as it lists each instruction's. Nothing when a
// cursor is in no function: the page lists the rows around it. Decodes the
// functions: a pass for a few addresses spares most of the image's functions.
std::optional<std::vector<std::pair<ea_t, ea_t>>> listed_targets(Database &db,
                                                                  const std::vector<ea_t> &cursors,
                                                                  bool page) {
  std::vector<std::pair<ea_t, ea_t>> targets;
  for (const ea_t cursor : cursors) {
    const Function *fn = db.function_at(cursor);
    if (fn == nullptr)
      return std::nullopt;
    const std::vector<BlockSpec> *chart = page ? nullptr : db.chart_view(*fn, FC_NOEXT);
    // Either the page is wanted or the function has no chart to offer; both take the function's
    // whole range.
    if (chart == nullptr) {
      targets.emplace_back(fn->start, fn->end);
      continue;
    }
    // A block starting at 0x1010 gives the range [0x1010, 0x1011), that one address. For a start
    // of UINT32_MAX the end would wrap to 0, so the function's whole range is taken instead.
    for (const BlockSpec &block : *chart)
      if (block.start == UINT32_MAX)  // no range of one address ends past it
        targets.emplace_back(fn->start, fn->end);
      else
        targets.emplace_back(block.start, block.start + 1);
  }
  return targets;
}

}  // namespace

// Handles the cursors strictly in turn: the module gets the move, after_move runs, and only then
// are the function, its chart and the messages read, so that the output shows what the module did
// for this cursor. With json it writes just the array's elements; the caller writes the brackets.
void show_cursors(Program &program, HostSession &session, const std::vector<ea_t> &cursors,
                  bool color, bool json, std::ostream &out,
                  const std::function<void(ea_t)> &after_move) {
  Database &db = program.db();
  const std::vector<BlockSpec> no_blocks;
  for (size_t i = 0; i < cursors.size(); ++i) {
    const ea_t cursor = cursors[i];
    session.move(cursor);
    if (after_move)
      after_move(cursor);
    const Function *fn = db.function_at(cursor);
    // Not copied: nothing below asks for another chart, and a function of a
    // million blocks would hold its chart twice.
    const std::vector<BlockSpec> *view = fn ? db.chart_view(*fn, FC_NOEXT) : nullptr;
    // no_blocks lives outside the loop so that this reference has something to bind to when there
    // is no function or no chart; the printers then see zero blocks.
    const std::vector<BlockSpec> &chart = view ? *view : no_blocks;
    const std::vector<std::string> messages = session.take_messages();
    if (json) {
      out << (i ? ",\n    " : "    ");
      print_json(program, fn, chart, cursor, messages, out);
    } else {
      print_text(program, fn, chart, cursor, messages, color, out);
    }
  }
}

// Checks the options, opens the binary, resolves the cursors, starts the module, lists, stops the
// module and writes the page, in that order. The early steps are there to fail before anything
// reaches stdout, since a JSON document once begun is closed only after the module has stopped.
int show_command(const Args &given) {
  // A copy to consume: the options are taken out of it, and what remains must be the one binary,
  // read below as args[0].
  Args args = given;
  std::string error, module, color_text = "auto", html_path;
  const std::vector<std::string> cursor_places = take_each_option(args, "--cursor", error);
  take_option(args, "--module", module, error);
  take_option(args, "--color", color_text, error);
  const bool html = take_option(args, "--html", html_path, error);
  const bool json = take_flag(args, "--json", error);
  std::optional<uint32_t> base;
  take_base(args, base, error);
  ColorMode mode = ColorMode::automatic;
  // This check and the next leave an earlier error in place, so the user sees the first one found.
  if (error.empty() && !parse_color_mode(color_text, mode))
    error = "--color takes auto, always or never, not '" + color_text + "'";
  if (error.empty() && html && html_path.empty())
    error = "--html needs a file name";
  expect_one_binary(args, error);
  if (!error.empty())
    return usage_error("show", error);
  // Before any work: a page that cannot be written fails now, not after the listing.
  if (html) {
    const std::string why = unwritable_reason(html_path);
    if (!why.empty())
      return fail(html_path + ": cannot be written (" + why + ")");
  }

  std::unique_ptr<Program> program = open_program(args[0], base, error);
  if (!program)
    return fail(error);
  // Every place is resolved before the module starts, so a mistyped last cursor fails without a
  // partial listing.
  std::vector<ea_t> cursors;
  for (const std::string &place : cursor_places) {
    const std::optional<ea_t> ea = program->resolve(place, error);
    if (!ea)
      return fail(args[0] + ": " + error);
    cursors.push_back(*ea);
  }
  if (cursors.empty()) {
    const std::optional<ea_t> start = default_cursor(*program, error);
    if (!start)
      return fail(error);
    cursors.push_back(*start);
  }
  // Has to precede build_xrefs_behind, which starts the search that this narrows. When
  // listed_targets answers nullopt no limit is set.
  if (std::optional<std::vector<std::pair<ea_t, ea_t>>> targets =
          listed_targets(program->db(), cursors, html))
    program->want_xrefs_only_to(std::move(*targets));
  // Found while the module starts and paints: the listing waits for them.
  program->build_xrefs_behind();
  HostSession session(program->db());
  if (!session.start(module_path(module), error))
    return fail(error);
  // Stays empty without --html; the callback below and the writing at the end both test it.
  std::optional<sim::view::HtmlReport> page;
  if (!html_path.empty())
    page.emplace(program->db(), view_decoder(*program), "vantro-sim show " + args[0],
                 program->instructions(), pointer_size(*program));
  // Straight to stdout: a function of millions of items is never held as text.
  if (json)
    std::cout << "{\"schema\": 2, \"binary\": " << json_string(args[0])
              << ", \"kind\": " << json_string(program->kind()) << ",\n  \"cursors\": [\n";
  // The callback runs after the module has handled the move and before that cursor is listed.
  show_cursors(*program, session, cursors, use_color(mode), json, std::cout, [&](ea_t at) {
    if (page)
      page->add_cursor(at);
  });
  // The heap report belongs to a stopped module, so the stop comes before the JSON's closing
  // members, which include it.
  const std::string heap = session.stop();
  if (json)
    std::cout << "\n  ],\n  \"heap\": " << session.leftover_json()
              << ", \"heap_clean\": " << (session.heap_clean() ? "true" : "false") << "}\n";
  if (page) {
    OutputFile file(html_path);
    // The result is kept rather than acted on, because the file has to be closed first and a
    // failure there is reported in preference.
    const bool laid_out = page->write(file.stream(), error);
    // The file's own failure first: a page cut short says nothing of the layout.
    std::string write_error;
    if (!file.close(write_error))
      return fail(write_error);
    if (!laid_out)
      return fail(error);
  }
  // Blocks left behind make the command fail even when the listing and the page were written in
  // full.
  const int status = session.heap_clean()
                         ? report_heap(heap)
                         : fail("the module left blocks behind or freed wrongly: " + heap);
  // Everything out before the program is left behind.
  std::cout.flush();
  // session and page still refer to the program's database here and are destroyed only at the
  // return, after this call.
  Program::leave_to_exit(program);
  return status;
}

}  // namespace sim::app
