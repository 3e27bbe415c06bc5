/*
 * Derives the addresses, counts and descriptive notes of a chart's loops. Both constructors make
 * the forest, then give build a way to find a block's heads; build fills arrays indexed by block
 * or loop number, which the queries only read. facts and nest differ in how they get entries and
 * exits, and both finish in facts_of. notes_around turns those facts into text for a listing,
 * while block_at uses a separate index sorted by address.
 */
#include "loop_nest.hpp"

#include <algorithm>

#include "kernel.hpp"
#include "loop_words.hpp"

namespace sim::view {

namespace {

bool is_code_head(flags_t flags, void * /*ud*/) { return (flags & MS_CLASS) == FF_CODE; }

}  // namespace

// Joins the known parts with "; " behind a single ": ", so the result can be appended directly to
// a header's note; with no parts it stays empty.
std::string traits_note(const LoopFacts &loop) {
  const analysis::LoopTraits &t = loop.traits;
  std::vector<std::string> parts;
  // A known trip count takes the place of the induction step, so the two are not shown together.
  if (t.trip_count)
    parts.push_back(std::to_string(*t.trip_count) + " iterations");
  else if (t.induction)
    parts.push_back("steps " + t.induction->location + " by " +
                    analysis::number_words(t.induction->step));
  for (const std::string &phrase : analysis::exit_phrases(t))
    parts.push_back(phrase);
  if (!t.tags.empty()) {
    std::string tags = "tags";
    for (const std::string &tag : t.tags)
      tags += " " + tag;
    parts.push_back(tags);
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i)
    text += (i ? "; " : ": ") + parts[i];
  return text;
}

void append_heads(const Database &db, const BlockSpec &block, std::vector<ea_t> &heads) {
  // The start is pushed without asking whether it is marked as code; an empty block adds nothing.
  for (ea_t ea = block.start; ea < block.end;) {
    heads.push_back(ea);
    const ea_t next = db.next_that(ea, block.end, is_code_head, nullptr);
    // A result that does not move forward would push heads forever; one at or past block.end stops
    // the loop by its condition.
    if (next <= ea)
      break;
    ea = next;
  }
}

LoopNest::LoopNest(const Database &db, const std::vector<BlockSpec> &chart,
                   const analysis::InstructionFacts *instructions)
    : forest_(analysis::LoopForest::of_blocks(chart)) {
  build(chart, instructions,
        [&db](const BlockSpec &block, std::vector<ea_t> &heads) { append_heads(db, block, heads); });
}

LoopNest::LoopNest(const std::vector<BlockSpec> &chart, const std::vector<ea_t> &code_heads,
                   const analysis::InstructionFacts *instructions)
    : forest_(analysis::LoopForest::of_blocks(chart)) {
  build(chart, instructions, [&code_heads](const BlockSpec &block, std::vector<ea_t> &heads) {
    // Without this check an empty block would still get its start as a head and count as an
    // instruction.
    if (block.start >= block.end)
      return;
    heads.push_back(block.start);
    // upper_bound skips the start itself, pushed above, so it is not listed twice when code_heads
    // holds it. The search relies on code_heads being ascending.
    for (auto at = std::upper_bound(code_heads.begin(), code_heads.end(), block.start);
         at != code_heads.end() && *at < block.end; ++at)
      heads.push_back(*at);
  });
}

template <class AppendHeads>
void LoopNest::build(const std::vector<BlockSpec> &chart,
                     const analysis::InstructionFacts *instructions, AppendHeads append) {
  starts_.reserve(chart.size());
  ends_.reserve(chart.size());
  head_starts_.reserve(chart.size() + 1);
  head_starts_.push_back(0);
  for (size_t b = 0; b < chart.size(); ++b) {
    starts_.push_back(chart[b].start);
    ends_.push_back(chart[b].end);
    // Empty blocks hold no address, so they stay out of this index; starts_ and ends_ keep them
    // because those are indexed by block number.
    if (chart[b].start < chart[b].end)
      by_start_.push_back({chart[b].start, static_cast<int>(b), chart[b].end});
    if (forest_.loop_of(static_cast<int>(b)) >= 0)
      append(chart[b], heads_);
    // Pushed for blocks outside loops too: their two offsets are equal, which makes heads() empty
    // for them.
    head_starts_.push_back(heads_.size());
  }
  std::sort(by_start_.begin(), by_start_.end(), [](const Start &a, const Start &b) {
    return a.start != b.start ? a.start < b.start : a.block < b.block;
  });
  // Makes reach a running maximum. Blocks 0x10-0x50 and 0x20-0x30 both get reach 0x50, which tells
  // block_at that a block before the second may still cover 0x40.
  for (size_t i = 1; i < by_start_.size(); ++i)
    by_start_[i].reach = std::max(by_start_[i].reach, by_start_[i - 1].reach);
  if (instructions != nullptr && forest_.loop_count() > 0) {
    for (size_t b = 0; b < chart.size(); ++b)
      ranges_.emplace_back(chart[b].start, chart[b].end);
    // ranges_ must be filled by now. It and forest_ are declared ahead of traits_, so they outlive
    // the finder.
    traits_ = std::make_unique<analysis::LoopTraitsFinder>(forest_, ranges_, *instructions);
  }

  // Bottom up: a loop's parent has a lower number, and a loop's own blocks
  // come first in its run, its children's runs after them.
  const int loops = forest_.loop_count();
  block_counts_.assign(static_cast<size_t>(loops), 0);
  instruction_counts_.assign(static_cast<size_t>(loops), 0);
  for (int l = loops - 1; l >= 0; --l) {
    size_t inner = 0;
    for (int child : forest_.children(l)) {
      inner += forest_.blocks(child).size();
      block_counts_[static_cast<size_t>(l)] += block_counts_[static_cast<size_t>(child)];
      instruction_counts_[static_cast<size_t>(l)] +=
          instruction_counts_[static_cast<size_t>(child)];
    }
    const analysis::IntRange blocks = forest_.blocks(l);
    // Visits the loop's own blocks only: in a run of 7 with children of 3 and 2, the first 2. The
    // children's totals, added above, cover the rest.
    for (size_t i = 0; i + inner < blocks.size(); ++i) {
      const size_t b = static_cast<size_t>(blocks[i]);
      if (starts_[b] < ends_[b])
        ++block_counts_[static_cast<size_t>(l)];
      instruction_counts_[static_cast<size_t>(l)] += heads(static_cast<int>(b)).size();
    }
  }
}

LoopFacts LoopNest::facts(int loop) const {
  return facts_of(loop, forest_.entries(loop), forest_.exit_edges(loop));
}

// Takes both lists by value so that nest can move its batch results in without copying them.
LoopFacts LoopNest::facts_of(int loop, std::vector<int> entries,
                             std::vector<analysis::Edge> exits) const {
  LoopFacts f;
  f.loop = loop;
  f.parent = forest_.parent(loop);
  f.depth = forest_.depth(loop);
  f.header = forest_.header(loop);
  f.header_ea = starts_[static_cast<size_t>(f.header)];
  f.reducible = forest_.is_reducible(loop);
  f.entries = std::move(entries);
  for (int e : f.entries)
    f.entry_eas.push_back(starts_[static_cast<size_t>(e)]);
  f.exits.reserve(exits.size());
  for (const analysis::Edge &edge : exits) {
    const HeadRange from = heads(edge.from);
    // A leaving block without heads has no last instruction, and back() would read outside its
    // range, so the block's start is used.
    f.exits.push_back({edge.from, edge.to,
                       from.empty() ? starts_[static_cast<size_t>(edge.from)] : from.back(),
                       starts_[static_cast<size_t>(edge.to)]});
  }
  f.block_count = block_counts_[static_cast<size_t>(loop)];
  f.instruction_count = instruction_counts_[static_cast<size_t>(loop)];
  // exits is given away only here, after the loop above has read it. Without a finder, f.traits
  // keeps its defaults.
  if (traits_)
    f.traits = traits_->traits(loop, std::move(exits), f.entries);
  return f;
}

std::vector<LoopFacts> LoopNest::nest(int loop) const {
  std::vector<LoopFacts> all;
  // Most loops hold no other: the nest's pass would only cost more.
  if (forest_.children(loop).empty()) {
    all.push_back(facts(loop));
    return all;
  }
  analysis::LoopForest::NestEdges edges = forest_.nest_edges(loop);
  all.reserve(edges.loops.size());
  // An explicit stack: nesting may be as deep as the chart is long.
  std::vector<int> todo{loop};
  while (!todo.empty()) {
    const int l = todo.back();
    todo.pop_back();
    // The lists are stored by position, not by loop number. They can be moved out because the walk
    // reaches each loop once.
    const size_t at = edges.index(l);
    all.push_back(facts_of(l, std::move(edges.entries[at]), std::move(edges.exits[at])));
    const analysis::IntRange children = forest_.children(l);
    if (children.empty())
      continue;
    std::vector<int> inside(children.begin(), children.end());
    // Pushed highest first, so that the lowest address comes out first.
    std::sort(inside.begin(), inside.end(), [this](int a, int b) {
      const ea_t at_a = starts_[static_cast<size_t>(forest_.header(a))];
      const ea_t at_b = starts_[static_cast<size_t>(forest_.header(b))];
      // Headers at one address fall back to the loop number: the higher is pushed first, so the
      // lower comes out first.
      return at_a != at_b ? at_a > at_b : a > b;
    });
    todo.insert(todo.end(), inside.begin(), inside.end());
  }
  return all;
}

// Climbs parents until there is none; a loop that is already a root is returned unchanged.
int LoopNest::outermost(int loop) const {
  while (forest_.parent(loop) >= 0)
    loop = forest_.parent(loop);
  return loop;
}

std::map<ea_t, std::string> LoopNest::notes_around(int block) const {
  std::map<ea_t, std::string> notes;
  if (block < 0)
    return notes;
  const auto add = [&notes](ea_t ea, const std::string &note) {
    std::string &text = notes[ea];
    text += (text.empty() ? "" : "; ") + note;
  };
  // Goes from the innermost loop outwards, so where several loops note one address, the inner
  // loop's text comes first.
  for (int loop = forest_.loop_of(block); loop >= 0; loop = forest_.parent(loop)) {
    const LoopFacts f = facts(loop);
    const std::string depth = " (depth " + std::to_string(f.depth) + ")";
    add(f.header_ea, "loop header" + depth + traits_note(f));
    for (ea_t entry : f.entry_eas)
      if (entry != f.header_ea)
        add(entry, "loop entry" + depth);
    std::map<ea_t, std::string> exits;  // the leaving instruction -> its targets
    // Grouped by instruction, so one that leaves to two targets gets a single note listing both,
    // separated by a comma.
    for (const LoopExit &e : f.exits) {
      std::string &to = exits[e.at];
      to += (to.empty() ? "" : ", ") + hex(e.to_ea);
    }
    for (const auto &[at, to] : exits)
      add(at, "exit to " + to + depth);
  }
  return notes;
}

int LoopNest::block_at(ea_t ea) const {
  // Every block before this position starts at or below ea, so the walk back only has to check
  // ends.
  auto after = std::upper_bound(by_start_.begin(), by_start_.end(), ea,
                                [](ea_t at, const Start &s) { return at < s.start; });
  int found = -1;
  // Walk back while some block sorted here or before still reaches past ea.
  while (after != by_start_.begin()) {
    --after;
    // reach covers this block and all sorted before it, so none of them can hold ea.
    if (after->reach <= ea)
      break;
    // A match does not end the walk, since an overlapping block further back may have a lower
    // number.
    if (ea < ends_[static_cast<size_t>(after->block)] && (found < 0 || after->block < found))
      found = after->block;
  }
  return found;
}

}  // namespace sim::view
