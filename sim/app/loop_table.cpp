#include "loop_table.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>

#include "kernel.hpp"
#include "loop_traits.hpp"
#include "loop_words.hpp"
#include "text_page.hpp"
#include "worker_threads.hpp"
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

// The exits' targets, each once, ascending. A large loop leaves by tens of
// thousands of edges to a few hundred blocks: an edge to a block already
// taken at the same address is skipped before sorting.
std::vector<ea_t> exit_targets(const sim::view::LoopFacts &loop) {
  std::vector<ea_t> targets;
  int last_block = -1;
  for (const sim::view::LoopExit &e : loop.exits)
    last_block = std::max(last_block, e.to);
  std::vector<char> taken(static_cast<size_t>(last_block + 1), 0);
  std::vector<ea_t> taken_ea(taken.size(), 0);
  for (const sim::view::LoopExit &e : loop.exits) {
    if (e.to >= 0) {
      const size_t to = static_cast<size_t>(e.to);
      if (taken[to] && taken_ea[to] == e.to_ea)
        continue;
      taken[to] = 1;
      taken_ea[to] = e.to_ea;
    }
    targets.push_back(e.to_ea);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

void append_listed(const std::vector<ea_t> &eas, size_t limit, std::deque<ea_t> &to) {
  to.insert(to.end(), eas.begin(), eas.begin() + static_cast<long>(std::min(eas.size(), limit)));
}

using Listed = std::deque<ea_t>::const_iterator;

void put_addresses(TextPage &page, Listed &listed, uint32_t count) {
  for (size_t i = 0; i < count && i < max_listed_addresses; ++i) {
    if (i)
      page << ", ";
    page.address(*listed++);
  }
  if (count > max_listed_addresses) {
    page << ", ... (";
    page.number(count);
    page << " in all)";
  }
}

bool printable_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c >= 0x7F)
      return false;
  return true;
}

std::string column_name(const std::string &name) {
  const std::string shown = sim::view::terminal_text(name);
  if (shown.size() <= max_function_column)
    return shown;
  return shown.substr(0, max_function_column - 1) + "…";
}

// The columns that column_name takes.
size_t column_width(const std::string &name) {
  if (printable_ascii(name))
    return std::min(name.size(), max_function_column);
  return std::min(sim::view::terminal_text(name).size(), max_function_column);
}


// A line of what a loop does, each of its lines (it may hold several) indented.
void put_indented(TextPage &page, std::string_view text, size_t indent) {
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    page.spaces(indent);
    page << text.substr(start, end - start);
    page.end_line();
    start = end + 1;
  }
  page.spaces(indent);
  page << text.substr(start);
  page.end_line();
}

// "depth 2: header 0x..., irreducible, entries 0x..., 0x..., exits 0x..., 3 blocks,
// 9 instructions", indented by depth under the loop's line.
void put_nest_line(TextPage &page, const NestLine &line, Listed &listed, std::string_view tags) {
  page.spaces(4 + 2 + 2 * static_cast<size_t>(line.depth));
  page << "depth ";
  page.number(static_cast<uint64_t>(line.depth));
  page << ": header ";
  page.address(line.header_ea);
  if (!line.reducible) {
    page << ", irreducible, entries ";
    put_addresses(page, listed, line.entry_count);
  }
  if (line.exit_count == 0) {
    page << ", no exit";
  } else {
    page << ", exits ";
    put_addresses(page, listed, line.exit_count);
  }
  page << ", ";
  page.number(line.block_count);
  page << (line.block_count == 1 ? " block, " : " blocks, ");
  page.number(line.instruction_count);
  page << (line.instruction_count == 1 ? " instruction" : " instructions");
  if (line.tags != 0)
    page << ", tags " << tags;
  page.end_line();
}

const char *const plain_tags[] = {"xor", "copy", "scan", "table", "dispatcher"};
constexpr size_t plain_tag_count = sizeof plain_tags / sizeof plain_tags[0];

// The algorithms of crypto:NAME, each once, in the order the tables list them.
const std::vector<std::string> &crypto_algorithms() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    const auto add = [&all](const std::string &name) {
      if (std::find(all.begin(), all.end(), name) == all.end())
        all.push_back(name);
    };
    for (const sim::analysis::CryptoConstant &c : sim::analysis::crypto_constants())
      add(c.algorithm);
    for (const sim::analysis::CryptoTable &t : sim::analysis::crypto_tables())
      add(t.algorithm);
    add("rc4");
    return all;
  }();
  return names;
}

constexpr TagSet crypto_bits_shift = 8;

std::optional<TagSet> bit_of(const std::string &tag) {
  for (size_t i = 0; i < plain_tag_count; ++i)
    if (tag == plain_tags[i])
      return TagSet(1) << i;
  const std::vector<std::string> &crypto = crypto_algorithms();
  for (size_t i = 0; i < crypto.size(); ++i)
    if (tag == "crypto:" + crypto[i])
      return TagSet(1) << (crypto_bits_shift + i);
  return std::nullopt;
}

// Lists at most `limit` items, then how many there are; `more` when the
// items are only the first of a longer list.
std::string listed_words(const std::vector<std::string> &items, size_t limit, bool more = false) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < limit; ++i)
    text += (i ? ", " : "") + items[i];
  if (more)
    text += ", ... (more than " + std::to_string(items.size()) + ")";
  else if (items.size() > limit)
    text += ", ... (" + std::to_string(items.size()) + " in all)";
  return text;
}

constexpr size_t max_listed_details = 6;

std::string walk_words(const sim::analysis::MemoryWalk &w) {
  const std::string access = w.load && w.store ? "load, store" : w.store ? "store" : "load";
  if (w.table)
    return "table " + w.table_name + " read by " + w.operand;
  return w.operand + " by " + sim::analysis::number_words(w.stride) + " (" + access + ")";
}

// The lines under a nest line: trip count, exits, calls, walks; none when
// nothing is known of them.
std::vector<std::string> detail_lines(const sim::view::LoopFacts &f) {
  const sim::analysis::LoopTraits &t = f.traits;
  std::vector<std::string> lines;
  if (t.induction) {
    const sim::analysis::Induction &i = *t.induction;
    std::string line = t.trip_count ? std::to_string(*t.trip_count) + " iterations: "
                                    : std::string("trip count not fixed: ");
    line += i.location;
    if (i.start)
      line += " from " + sim::analysis::number_words(*i.start);
    line += " by " + sim::analysis::number_words(i.step);
    if (i.bound)
      line += ", compared with " + sim::analysis::number_words(*i.bound);
    lines.push_back(line);
  }
  for (const std::string &phrase : sim::analysis::exit_phrases(t))
    lines.push_back(phrase);
  if (!t.calls.empty() || t.indirect_call)
    lines.push_back("calls " + (t.calls.empty() ? std::string() : listed_words(t.calls, max_listed_details, t.more_calls)) +
                    (t.indirect_call ? (t.calls.empty() ? "" : ", ") + std::string("indirect") : ""));
  if (!t.walks.empty()) {
    std::vector<std::string> walks;
    for (const sim::analysis::MemoryWalk &w : t.walks)
      walks.push_back(walk_words(w));
    lines.push_back("walks " + listed_words(walks, max_listed_details, t.more_walks));
  }
  return lines;
}

}  // namespace

TagSet tag_set(const std::vector<std::string> &tags) {
  TagSet set = 0;
  for (const std::string &tag : tags)
    if (const std::optional<TagSet> bit = bit_of(tag))
      set |= *bit;
  return set;
}

std::string tag_text(TagSet tags) {
  std::string text;
  for (size_t i = 0; i < plain_tag_count; ++i)
    if (tags >> i & 1)
      text += (text.empty() ? "" : ",") + std::string(plain_tags[i]);
  const std::vector<std::string> &crypto = crypto_algorithms();
  for (size_t i = 0; i < crypto.size(); ++i)
    if (tags >> (crypto_bits_shift + i) & 1)
      text += (text.empty() ? "" : ",") + ("crypto:" + crypto[i]);
  return text.empty() ? "-" : text;
}

std::optional<TagSet> tag_filter(const std::string &name) {
  if (name == "crypto")
    return ~((TagSet(1) << crypto_bits_shift) - 1);
  return bit_of(name);
}

std::string tag_names() {
  std::string text;
  for (const char *tag : plain_tags)
    text += std::string(text.empty() ? "" : ", ") + tag;
  text += ", crypto";
  for (const std::string &name : crypto_algorithms())
    text += ", crypto:" + name;
  return text;
}

int tag_rank(TagSet tags) {
  static const int weights[plain_tag_count] = {2, 1, 1, 2, 4};  // xor, copy, scan, table, dispatcher
  int rank = 0;
  for (size_t i = 0; i < plain_tag_count; ++i)
    if (tags >> i & 1)
      rank += weights[i];
  for (TagSet crypto = tags >> crypto_bits_shift; crypto != 0; crypto &= crypto - 1)
    rank += 8;
  return rank;
}

void LoopTable::add(PaintedLoop &&loop) {
  LoopRow row;
  row.function = loop.function;
  // The column's text made here, beside the survey, not when printing:
  // the loops of a function come one after another.
  if (named_ != loop.function) {
    const std::string &name = loop.function->name;
    named_ = loop.function;
    named_id_ = printable_ascii(name) && name.size() <= max_function_column
                    ? names_.intern(name)
                    : names_.intern(column_name(name));
    named_columns_ = count_of(column_width(name));
  }
  row.shown_name = named_id_;
  row.name_columns = named_columns_;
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
    line.tags = tag_set(f.traits.tags);
    row.tags |= line.tags;
    line.first_detail = count_of(details_.size());
    for (const std::string &detail : detail_lines(f))
      details_.push_back(detail_lines_.intern(detail));
    line.detail_count = count_of(details_.size()) - line.first_detail;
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

void LoopTable::append(LoopTable &&part) {
  assert(part.keep_whole_ == keep_whole_ && part.with_traits_ == with_traits_ &&
         "a part made for another table");
  const uint32_t line_base = count_of(lines_.size()), address_base = count_of(addresses_.size()),
                 detail_base = count_of(details_.size());
  // Each of the part's texts looked up here once, not once per use.
  const auto ids_in = [](const LinePool &from, LinePool &to) {
    std::vector<uint32_t> ids(from.distinct());
    for (uint32_t id = 0; id < ids.size(); ++id)
      ids[id] = to.intern(from.text(id), from.hash(id));
    return ids;
  };
  const std::vector<uint32_t> name_ids = ids_in(part.names_, names_);
  const std::vector<uint32_t> detail_ids = ids_in(part.detail_lines_, detail_lines_);
  for (LoopRow &row : part.rows_) {
    row.shown_name = name_ids[row.shown_name];
    row.first_line += line_base;
    row.first_address += address_base;
    rows_.push_back(std::move(row));
  }
  for (NestLine line : part.lines_) {
    line.first_detail += detail_base;
    lines_.push_back(line);
  }
  addresses_.insert(addresses_.end(), part.addresses_.begin(), part.addresses_.end());
  for (const uint32_t id : part.details_)
    details_.push_back(detail_ids[id]);
  named_ = nullptr;
}

void LoopTable::sort(LoopOrder order) {
  // The rows' keys sorted, not the rows, then the rows moved once into their
  // order: a large image's tens of thousands of rows are slow to move about
  // in a deque. A key's row breaks ties, as a stable sort keeps them.
  struct Key {
    uint32_t instructions, blocks;
    ea_t first_ea;
    uint32_t row;
  };
  std::vector<Key> keys(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i)
    keys[i] = {rows_[i].instruction_count, rows_[i].block_count, rows_[i].first_ea, count_of(i)};
  std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
    if (a.instructions != b.instructions)
      return a.instructions > b.instructions;
    if (a.blocks != b.blocks)
      return a.blocks > b.blocks;
    if (a.first_ea != b.first_ea)
      return a.first_ea < b.first_ea;
    return a.row < b.row;
  });
  std::vector<uint32_t> sorted(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    sorted[i] = keys[i].row;
  if (order == LoopOrder::tags) {
    std::vector<int> rank(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i)
      rank[i] = tag_rank(rows_[i].tags);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&rank](uint32_t a, uint32_t b) { return rank[a] > rank[b]; });
  } else if (order != LoopOrder::size) {
    std::stable_sort(sorted.begin(), sorted.end(), [this, order](uint32_t a, uint32_t b) {
      const LoopRow &x = rows_[a], &y = rows_[b];
      if (order == LoopOrder::function && x.function->name != y.function->name)
        return x.function->name < y.function->name;
      return x.first_ea < y.first_ea;
    });
  }
  std::deque<LoopRow> in_order;
  for (const uint32_t row : sorted)
    in_order.push_back(std::move(rows_[row]));
  rows_.swap(in_order);
}

void LoopTable::keep_first(size_t count) {
  if (count < rows_.size())
    rows_.resize(count);
}

void trim_to_shown(PaintedLoop &loop) {
  for (sim::view::LoopFacts &f : loop.forest) {
    // Block -1: whatever the block, each target counts once.
    std::vector<sim::view::LoopExit> shown;
    for (const ea_t to : exit_targets(f))
      shown.push_back({-1, -1, 0, to});
    f.exits = std::move(shown);
    f.traits.exit_condition = {};
  }
}

void LoopTable::keep_tagged(TagSet tags) {
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                             [tags](const LoopRow &row) { return (row.tags & tags) == 0; }),
              rows_.end());
}

void LoopTable::print(std::ostream &out, size_t nest_lines) const {
  Columns columns;
  TagTexts tag_texts;
  for (const LoopRow &row : rows_) {
    columns.name = std::max<size_t>(columns.name, row.name_columns);
    if (with_traits_)
      columns.tags = std::max(columns.tags, tag_texts.of(row.tags).size());
  }
  TextPage page(out);
  char text[160];
  std::snprintf(text, sizeof text, "  %4s  %-*s  %-10s  %6s  %12s  %7s  ", "id",
                static_cast<int>(columns.name), "function", "header", "blocks", "instructions",
                "entries");
  page << text;
  if (with_traits_) {
    page << "tags";
    page.spaces(columns.tags - 4 + 2);
  }
  page << "ranges";
  page.end_line();
  page.flush();
  // The rows are made in parts on every thread: the pieces of a row lie
  // scattered over the table's lists once the rows are sorted, and making
  // them is mostly waiting on memory.
  write_in_parts(out, (rows_.size() + part_rows - 1) / part_rows, available_threads(),
                 [&](size_t k, TextPage &part) {
                   TagTexts part_tags;
                   const size_t first = k * part_rows;
                   for (size_t i = first; i < std::min(rows_.size(), first + part_rows); ++i)
                     put_row(part, i, columns, nest_lines, part_tags);
                 });
}

void LoopTable::put_row(TextPage &page, size_t i, const Columns &columns, size_t nest_lines,
                        TagTexts &tag_texts) const {
  const LoopRow &row = rows_[i];
  page << "  ";
  page.number(i + 1, 4);
  page << "  ";
  page << names_.text(row.shown_name);
  // Padded by columns, not bytes: a cut name ends in "…", three bytes wide.
  page.spaces(columns.name - row.name_columns + 2);
  page.address(row.header_ea);
  page << "  ";
  page.number(row.block_count, 6);
  page << "  ";
  page.number(row.instruction_count, 12);
  page << "  ";
  page.number(row.entry_count, 7);
  page << "  ";
  if (with_traits_) {
    const std::string &tags = tag_texts.of(row.tags);
    page << tags;
    page.spaces(columns.tags - tags.size() + 2);
  }
  Listed listed = addresses_.begin() + row.first_address;
  for (size_t r = 0; r < row.range_count && r < shown_ranges; ++r, listed += 2) {
    if (r)
      page << ' ';
    page.address(listed[0]);
    page << "..";
    page.address(listed[1]);
  }
  if (row.range_count > shown_ranges)
    page << " …";
  page.end_line();
  for (uint32_t l = 0; l < row.line_count && l < nest_lines; ++l) {
    const NestLine &line = lines_[row.first_line + l];
    put_nest_line(page, line, listed,
                  line.tags != 0 ? std::string_view(tag_texts.of(line.tags)) : std::string_view());
    const size_t indent = 8 + 2 * static_cast<size_t>(line.depth);
    for (uint32_t d = 0; d < line.detail_count; ++d)
      put_indented(page, detail_lines_.text(details_[line.first_detail + d]), indent);
  }
  if (row.line_count > nest_lines) {
    const size_t more = row.line_count - nest_lines;
    page << "        ... ";
    page.number(more);
    page << (more == 1 ? " more loop" : " more loops") << " inside (--forest lists them all)";
    page.end_line();
  }
}

const std::string &LoopTable::TagTexts::of(TagSet tags) {
  auto found = texts.find(tags);
  if (found == texts.end())
    found = texts.emplace(tags, tag_text(tags)).first;
  return found->second;
}

}  // namespace sim::app
