#include "loop_table.hpp"

#include <algorithm>
#include <cstdio>

#include "kernel.hpp"
#include "utf8_text.hpp"

namespace sim::app {

namespace {

// The first few ranges, then "…" when there are more (--json has them all).
constexpr size_t shown_ranges = 3;
// A loop of a large function may leave to dozens of places: the line names
// the first few, --json all of them.
constexpr size_t max_listed_addresses = 10;
// A name that would make the column wide is cut, and says so.
constexpr size_t max_function_column = 28;

uint32_t count_of(size_t n) { return static_cast<uint32_t>(n); }

// The exits' targets, each once, ascending.
std::vector<ea_t> exit_targets(const sim::view::LoopFacts &loop) {
  std::vector<ea_t> targets;
  for (const sim::view::LoopExit &e : loop.exits)
    targets.push_back(e.to_ea);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

void append_listed(const std::vector<ea_t> &eas, size_t limit, std::deque<ea_t> &to) {
  to.insert(to.end(), eas.begin(), eas.begin() + static_cast<long>(std::min(eas.size(), limit)));
}

using Listed = std::deque<ea_t>::const_iterator;

std::string addresses_text(Listed &listed, uint32_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < max_listed_addresses; ++i)
    text += (i ? ", " : "") + hex(*listed++);
  if (count > max_listed_addresses)
    text += ", ... (" + std::to_string(count) + " in all)";
  return text;
}

std::string column_name(const std::string &name) {
  const std::string shown = sim::view::terminal_text(name);
  if (shown.size() <= max_function_column)
    return shown;
  return shown.substr(0, max_function_column - 1) + "…";
}

// The columns that column_name takes.
size_t column_width(const std::string &name) {
  return std::min(sim::view::terminal_text(name).size(), max_function_column);
}

// "depth 2: header 0x..., irreducible, entries 0x..., 0x..., exits 0x..., 3 blocks,
// 9 instructions", indented by depth under the loop's line.
void print_nest_line(const NestLine &line, Listed &listed, std::ostream &out) {
  std::string text(2 + 2 * static_cast<size_t>(line.depth), ' ');
  text += "depth " + std::to_string(line.depth) + ": header " + hex(line.header_ea);
  if (!line.reducible)
    text += ", irreducible, entries " + addresses_text(listed, line.entry_count);
  text += line.exit_count == 0 ? ", no exit" : ", exits " + addresses_text(listed, line.exit_count);
  text += ", " + std::to_string(line.block_count) +
          (line.block_count == 1 ? " block, " : " blocks, ") +
          std::to_string(line.instruction_count) +
          (line.instruction_count == 1 ? " instruction" : " instructions");
  out << "    " << text << "\n";
}

}  // namespace

void LoopTable::add(PaintedLoop &&loop) {
  LoopRow row;
  row.function = loop.function;
  row.first_ea = loop.painted.front();
  // The loop's header: the outermost loop's, the component's first block else.
  row.header_ea = loop.forest.empty() ? loop.painted.front() : loop.forest.front().header_ea;
  row.block_count = count_of(loop.blocks.size());
  row.instruction_count = count_of(loop.painted.size());
  row.entry_count = count_of(loop.forest.empty() ? 1 : loop.forest.front().entries.size());
  row.range_count = count_of(loop.ranges.size());
  row.first_line = count_of(lines_.size());
  row.line_count = count_of(loop.forest.size());
  row.first_address = count_of(addresses_.size());
  for (size_t i = 0; i < loop.ranges.size() && i < shown_ranges; ++i) {
    addresses_.push_back(loop.ranges[i].first);
    addresses_.push_back(loop.ranges[i].second);
  }
  for (const sim::view::LoopFacts &f : loop.forest) {
    const std::vector<ea_t> targets = exit_targets(f);
    NestLine line;
    line.depth = f.depth;
    line.header_ea = f.header_ea;
    line.reducible = f.reducible;
    line.block_count = count_of(f.block_count);
    line.instruction_count = count_of(f.instruction_count);
    line.entry_count = f.reducible ? 0 : count_of(f.entry_eas.size());
    line.exit_count = count_of(targets.size());
    if (!f.reducible)
      append_listed(f.entry_eas, max_listed_addresses, addresses_);
    append_listed(targets, max_listed_addresses, addresses_);
    lines_.push_back(line);
  }
  if (keep_whole_) {
    // Kept until the whole image is surveyed: no room beyond what it holds.
    loop.painted.shrink_to_fit();
    loop.blocks.shrink_to_fit();
    loop.ranges.shrink_to_fit();
    loop.forest.shrink_to_fit();
    row.whole = std::make_unique<PaintedLoop>(std::move(loop));
  }
  rows_.push_back(std::move(row));
}

void LoopTable::sort(LoopOrder order) {
  std::stable_sort(rows_.begin(), rows_.end(), [](const LoopRow &a, const LoopRow &b) {
    if (a.instruction_count != b.instruction_count)
      return a.instruction_count > b.instruction_count;
    if (a.block_count != b.block_count)
      return a.block_count > b.block_count;
    return a.first_ea < b.first_ea;
  });
  if (order == LoopOrder::size)
    return;
  std::stable_sort(rows_.begin(), rows_.end(), [order](const LoopRow &a, const LoopRow &b) {
    if (order == LoopOrder::function && a.function->name != b.function->name)
      return a.function->name < b.function->name;
    return a.first_ea < b.first_ea;
  });
}

void LoopTable::keep_first(size_t count) {
  if (count < rows_.size())
    rows_.resize(count);
}

void LoopTable::print(std::ostream &out) const {
  size_t width = std::string("function").size();
  for (const LoopRow &row : rows_)
    width = std::max(width, column_width(row.function->name));
  char text[160];
  std::snprintf(text, sizeof text, "  %4s  %-*s  %-10s  %6s  %12s  %7s  %s\n", "id",
                static_cast<int>(width), "function", "header", "blocks", "instructions", "entries",
                "ranges");
  out << text;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const LoopRow &row = rows_[i];
    // Padded by columns, not bytes: a cut name ends in "…", three bytes wide.
    const size_t columns = column_width(row.function->name);
    std::snprintf(text, sizeof text, "  %4zu  ", i + 1);
    out << text << column_name(row.function->name) << std::string(width - columns, ' ');
    std::snprintf(text, sizeof text, "  %-10s  %6u  %12u  %7u  ", hex(row.header_ea).c_str(),
                  row.block_count, row.instruction_count, row.entry_count);
    out << text;
    Listed listed = addresses_.begin() + row.first_address;
    for (size_t r = 0; r < row.range_count && r < shown_ranges; ++r, listed += 2)
      out << (r ? " " : "") << hex(listed[0]) << ".." << hex(listed[1]);
    if (row.range_count > shown_ranges)
      out << " …";
    out << "\n";
    for (uint32_t l = 0; l < row.line_count; ++l)
      print_nest_line(lines_[row.first_line + l], listed, out);
  }
}

}  // namespace sim::app
