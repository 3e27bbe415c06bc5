#include "listing.hpp"

#include <cstdio>
#include <map>
#include <ostream>

#include "kernel.hpp"
#include "loop_nest.hpp"
#include "instruction_set.hpp"
#include "utf8_text.hpp"

namespace sim::app {

namespace {

constexpr size_t MAX_RUN = 8;  // unexplored bytes per line

bool is_head(flags_t f) { return (f & MS_CLASS) == FF_CODE || (f & MS_CLASS) == FF_DATA; }

std::string class_text(flags_t f) {
  switch (f & MS_CLASS) {
    case FF_CODE:
      return "code";
    case FF_DATA:
      return "data";
    default:
      return "unexplored";
  }
}

}  // namespace

void visit_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, const std::function<void(const ListingLine &)> &visit) {
  const Database &db = program.db();
  std::map<ea_t, int> block_at;
  for (size_t i = 0; i < chart.size(); ++i)
    block_at.emplace(chart[i].start, static_cast<int>(i));
  const sim::view::LoopNest loops(db, chart);
  const CrossReferences *xrefs = program.xrefs();
  // A line must start where a block starts or an item is painted.
  const auto boundary = [&](ea_t ea) {
    return block_at.count(ea) != 0 || db.color(ea) != DEFAULT_COLOR;
  };

  for (uint64_t at = fn.start; at < fn.end;) {
    const ea_t ea = static_cast<ea_t>(at);
    const flags_t f = db.flags(ea);
    uint64_t end = at + 1;
    ListingLine line;
    line.address = ea;
    if (is_head(f)) {
      while (end < fn.end && (db.flags(static_cast<ea_t>(end)) & MS_CLASS) == FF_TAIL &&
             !boundary(static_cast<ea_t>(end)))
        ++end;
      line.text = (f & MS_CLASS) == FF_CODE ? program.instruction_text(ea) : "";
      if (line.text.empty())
        line.text = class_text(f);
    } else {
      while (end < fn.end && end - at < MAX_RUN && !is_head(db.flags(static_cast<ea_t>(end))) &&
             !boundary(static_cast<ea_t>(end)))
        ++end;
      line.text = class_text(f);
    }
    for (uint64_t a = at; a < end; ++a) {
      const std::optional<uint8_t> b = db.byte(static_cast<ea_t>(a));
      line.bytes.push_back(b ? *b : 0);
    }
    line.cursor = ea <= cursor && cursor < end;
    if (db.color(ea) != DEFAULT_COLOR)
      line.color = db.color(ea);
    auto block = block_at.find(ea);
    if (block != block_at.end()) {
      line.block = block->second;
      line.successors = chart[static_cast<size_t>(block->second)].successors;
      line.label = ea == fn.start ? fn.name.str() : block_label(ea);
      const int loop = loops.forest().loop_of(block->second);
      line.loop_depth = loop < 0 ? 0 : loops.forest().depth(loop);
      if (xrefs)
        line.xrefs = xrefs->text(*program.elf(), ea);
    }
    visit(line);
    at = end;
  }
}

std::string ansi_background(bgcolor_t color) {
  char text[48];
  std::snprintf(text, sizeof text, "\x1b[48;2;%u;%u;%um\x1b[30m", color & 0xFF, (color >> 8) & 0xFF,
                (color >> 16) & 0xFF);
  return text;
}

void print_listing(const Program &program, const Function &fn, const std::vector<BlockSpec> &chart,
                   ea_t cursor, bool ansi, std::ostream &out, const LineNotes &notes) {
  visit_listing(program, fn, chart, cursor, [&](const ListingLine &line) {
    if (line.block >= 0) {
      std::string label = "          " + line.label + ":  ; block " + std::to_string(line.block);
      if (!line.successors.empty()) {
        label += " ->";
        for (int s : line.successors)
          label += " " + std::to_string(s);
      }
      if (line.loop_depth > 0)
        label += ", loop depth " + std::to_string(line.loop_depth);
      if (!line.xrefs.empty())
        label += "  ; xrefs: " + line.xrefs;
      out << sim::view::terminal_text(label) << "\n";
    }
    std::string bytes;
    for (size_t i = 0; i < line.bytes.size() && i < 8; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x ", line.bytes[i]);
      bytes += b;
    }
    if (line.bytes.size() > 8)
      bytes += "..";
    char head[64];
    std::snprintf(head, sizeof head, "%c%c %s  %-26s ", line.cursor ? '>' : ' ',
                  line.color ? '#' : ' ', hex(line.address).c_str(), bytes.c_str());
    std::string text = head + line.text;
    const auto note = notes.find(line.address);
    if (note != notes.end())
      text += "  ; " + note->second;
    text = sim::view::terminal_text(text);
    if (ansi && line.color)
      out << ansi_background(*line.color) << text << "\x1b[0m\n";
    else
      out << text << "\n";
  });
}

}  // namespace sim::app
