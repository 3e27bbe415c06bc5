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
#include "loop_nest.hpp"
#include "utf8_text.hpp"

namespace sim::app {

int fail(const std::string &message) {
  std::cout.flush();
  std::cerr << "vantro-sim: " << message << "\n";
  return 1;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  // A name in an image may hold any bytes; JSON is UTF-8.
  for (char c : sim::view::valid_utf8(text)) {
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
    for (size_t e = 0; e < f.exits.size(); ++e)
      out << (e ? ", " : "") << "{\"from_block\": " << f.exits[e].from
          << ", \"to_block\": " << f.exits[e].to << ", \"at\": " << f.exits[e].at
          << ", \"to\": " << f.exits[e].to_ea << "}";
    out << "], \"block_count\": " << f.block_count << ", \"instructions\": " << f.instruction_count
        << "}";
  }
  out << "]";
}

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

bool use_color(ColorMode mode) {
  if (mode != ColorMode::automatic)
    return mode == ColorMode::always;
  const char *term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr &&
         !(term != nullptr && std::string(term) == "dumb");
}

namespace {

int block_of(const std::vector<BlockSpec> &chart, ea_t ea) {
  for (size_t i = 0; i < chart.size(); ++i)
    if (chart[i].start <= ea && ea < chart[i].end)
      return static_cast<int>(i);
  return -1;
}

std::string where(const Function *fn, ea_t ea) {
  if (fn == nullptr)
    return hex(ea);
  if (ea == fn->start)
    return hex(ea) + " (" + fn->name + ")";
  char off[16];
  std::snprintf(off, sizeof off, "+0x%x", ea - fn->start);
  return hex(ea) + " (" + fn->name + off + ")";
}

void print_text(Program &program, const Function *fn, const std::vector<BlockSpec> &chart,
                ea_t cursor, HostSession &session, const std::vector<std::string> &messages,
                bool color, std::ostream &out) {
  out << "cursor " << where(fn, cursor);
  if (fn == nullptr) {
    out << ": in no function\n";
  } else {
    out << " in " << fn->name << " [" << hex(fn->start) << ", " << hex(fn->end) << "), "
        << chart.size() << " blocks";
    const int block = block_of(chart, cursor);
    if (block >= 0)
      out << ", block " << block;
    out << "\n";
    LineNotes notes = sim::view::LoopNest(program.db(), chart).notes_around(block);
    for (auto &[at, note] : program.db().flow_notes(*fn)) {
      std::string &line = notes[at];
      line = line.empty() ? note : line + "; " + note;
    }
    print_listing(program, *fn, chart, cursor, color, out, notes);
  }
  const auto painted = session.painted();
  std::map<bgcolor_t, size_t> by_color;
  for (const auto &p : painted)
    ++by_color[p.second];
  if (painted.empty()) {
    out << "painted: nothing\n";
  } else {
    out << "painted: " << painted.size() << " items";
    for (const auto &[c, n] : by_color) {
      char text[32];
      std::snprintf(text, sizeof text, ", %zu in 0x%06x", n, c);
      out << text;
    }
    out << "\n";
  }
  for (const std::string &m : messages)
    out << "message: " << m << "\n";
  out << "\n";
}

void print_json(const Program &program, const Function *fn, const std::vector<BlockSpec> &chart,
                ea_t cursor, HostSession &session, const std::vector<std::string> &messages,
                std::ostream &out) {
  out << "{\"cursor\": " << cursor << ", \"cursor_address\": \"" << hex(cursor)
      << "\", \"function\": ";
  if (fn == nullptr) {
    out << "null";
  } else {
    out << json_string(fn->name) << ", \"start\": " << fn->start << ", \"end\": " << fn->end
        << ", \"cursor_block\": " << block_of(chart, cursor) << ", \"blocks\": [";
    for (size_t i = 0; i < chart.size(); ++i) {
      out << (i ? ", " : "") << "{\"start\": " << chart[i].start << ", \"end\": " << chart[i].end
          << ", \"successors\": [";
      for (size_t k = 0; k < chart[i].successors.size(); ++k)
        out << (k ? ", " : "") << chart[i].successors[k];
      out << "]}";
    }
    out << "], \"loops\": ";
    std::vector<sim::view::LoopFacts> around;
    const int block = block_of(chart, cursor);
    if (block >= 0) {
      const sim::view::LoopNest nest(program.db(), chart);
      for (int l = nest.forest().loop_of(block); l >= 0; l = nest.forest().parent(l))
        around.push_back(nest.facts(l));
    }
    write_loop_facts_json(around, out);
    out << ", \"function_address\": \"" << hex(fn->start) << "\", \"listing\": [";
    bool first_line = true;
    visit_listing(program, *fn, chart, cursor, [&](const ListingLine &line) {
      out << (first_line ? "" : ", ") << "{\"item_address\": \"" << hex(line.address)
          << "\", \"bytes\": \"";
      for (size_t b = 0; b < line.bytes.size(); ++b) {
        char part[4];
        std::snprintf(part, sizeof part, "%s%02x", b ? " " : "", line.bytes[b]);
        out << part;
      }
      out << "\", \"text\": " << json_string(line.text)
          << ", \"cursor\": " << (line.cursor ? "true" : "false")
          << ", \"painted\": " << (line.color ? "true" : "false") << ", \"block\": " << line.block
          << "}";
      first_line = false;
    });
    out << "]";
  }
  out << ", \"painted\": [";
  bool first = true;
  for (const auto &p : session.painted()) {
    out << (first ? "" : ", ") << "{\"address\": " << p.first << ", \"color\": " << p.second << "}";
    first = false;
  }
  out << "], \"messages\": [";
  for (size_t i = 0; i < messages.size(); ++i)
    out << (i ? ", " : "") << json_string(messages[i]);
  out << "]}";
}

}  // namespace

void show_cursors(Program &program, HostSession &session, const std::vector<ea_t> &cursors,
                  bool color, bool json, std::ostream &out,
                  const std::function<void(ea_t)> &after_move) {
  Database &db = program.db();
  for (size_t i = 0; i < cursors.size(); ++i) {
    const ea_t cursor = cursors[i];
    session.move(cursor);
    if (after_move)
      after_move(cursor);
    const Function *fn = db.function_at(cursor);
    const std::vector<BlockSpec> chart = fn ? db.chart_of(*fn, FC_NOEXT) : std::vector<BlockSpec>{};
    const std::vector<std::string> messages = session.take_messages();
    if (json) {
      out << (i ? ",\n    " : "    ");
      print_json(program, fn, chart, cursor, session, messages, out);
    } else {
      print_text(program, fn, chart, cursor, session, messages, color, out);
    }
  }
}

int show_command(const Args &given) {
  Args args = given;
  std::string error, module, color_text = "auto", cursor, html_path;
  std::vector<std::string> cursor_places;
  while (take_option(args, "--cursor", cursor, error))
    cursor_places.push_back(cursor);
  take_option(args, "--module", module, error);
  take_option(args, "--color", color_text, error);
  take_option(args, "--html", html_path, error);
  const bool json = take_flag(args, "--json");
  ColorMode mode = ColorMode::automatic;
  if (error.empty() && !parse_color_mode(color_text, mode))
    error = "--color takes auto, always or never, not '" + color_text + "'";
  expect_one_binary(args, error);
  if (!error.empty())
    return usage_error("show", error);

  std::unique_ptr<Program> program = Program::open(args[0], error);
  if (!program)
    return fail(error);
  std::vector<ea_t> cursors;
  for (const std::string &place : cursor_places) {
    const std::optional<ea_t> ea = program->resolve(place, error);
    if (!ea)
      return fail(args[0] + ": " + error);
    cursors.push_back(*ea);
  }
  if (cursors.empty()) {
    const Function *fn = program->default_function();
    if (fn == nullptr)
      return fail(args[0] + ": no function to show");
    cursors.push_back(fn->start);
  }
  HostSession session(program->db());
  if (!session.start(module_path(module), error))
    return fail(error);
  std::optional<sim::view::HtmlReport> page;
  if (!html_path.empty())
    page.emplace(program->db(), view_decoder(*program), "vantro-sim show " + args[0]);
  // Straight to stdout: a function of millions of items is never held as text.
  if (json)
    std::cout << "{\"schema\": 1, \"binary\": " << json_string(args[0])
              << ", \"kind\": " << json_string(program->kind()) << ",\n  \"cursors\": [\n";
  show_cursors(*program, session, cursors, use_color(mode), json, std::cout, [&](ea_t at) {
    if (page)
      page->add_cursor(at);
  });
  const std::string heap = session.stop();
  if (json)
    std::cout << "\n  ],\n  \"heap\": " << session.leftover_json()
              << ", \"heap_clean\": " << (session.heap_clean() ? "true" : "false") << "}\n";
  if (page && !page->write_file(html_path, error))
    return fail(error);
  if (!session.heap_clean())
    return fail("the module left blocks behind or freed wrongly: " + heap);
  report_heap(heap);
  return 0;
}

}  // namespace sim::app
