/*
 * Reads one loop of a block chart and fills a LoopTraits with its exit conditions, induction, trip
 * count, callees and memory walks. The constructor lays the ground in a fixed order: back edges,
 * then write counts, then the steps, which rest on both. read() turns the exits into tests and
 * numbered texts and hands the tests to the induction search, which traces values backwards from
 * the loop's entry to work out a count. Condition texts, address names and block marks live in the
 * finder's SharedReading, so a text or name found for one loop serves the next, while the marks
 * hold only until their next clear().
 */
#include "loop_reader.hpp"

#include <algorithm>
#include <unordered_set>

#include "loop_words.hpp"
#include "trip_count.hpp"

namespace sim::analysis::reading {

LoopReader::LoopReader(const LoopTraitsFinder &finder, int loop, std::vector<Edge> exits,
                       std::vector<int> entries)
    : finder_(finder),
      shared_(*finder.shared_),
      facts_(finder.facts()),
      forest_(finder.forest()),
      loop_(loop),
      exits_(std::move(exits)),
      entries_(std::move(entries)) {
  const IntRange members = forest_.blocks(loop);
  blocks_.assign(members.begin(), members.end());
  std::sort(blocks_.begin(), blocks_.end());
  register_step_.fill(-1);
  // The order matters: find_steps asks dominates_latches, which needs the back edges, and
  // writes_of, which needs the counts and the sorted slot list.
  find_back_edges();
  count_writes();
  find_steps();
}

void LoopReader::find_back_edges() {
  // Maps an entry block to its index in entries_. Index 0 is a real value here, so membership is
  // told by find() returning a pointer, not by the number.
  BlockMarks &entry_index = shared_.marks;
  entry_index.clear();
  for (size_t i = 0; i < entries_.size(); ++i)
    entry_index.mark(static_cast<int>(looped(entries_[i]))) = static_cast<uint32_t>(i);
  backs_to_entry_.assign(entries_.size(), 0);
  for (const int b : blocks_)
    for (const int s : forest_.edges().successors(b)) {
      // This check must come before looped(), which asserts that the block lies in some loop; an
      // exit's target may lie in none.
      if (!forest_.contains(loop_, s))
        continue;
      const uint32_t *entry = entry_index.find(static_cast<int>(looped(s)));
      if (entry == nullptr)
        continue;
      // The post-increment is zero just once per entry, so entries_reached_ gets each entry at its
      // first back edge and holds no duplicates.
      if (backs_to_entry_[*entry]++ == 0)
        entries_reached_.push_back(*entry);
      ++back_count_;
      note_latch(b);
    }
}

void LoopReader::note_latch(int block) {
  // The caller has already counted this edge, so a count of 1 means the first one. A block with
  // two back edges keeps only_latch_; a second, different block sets it to -1 for good, as no
  // block number equals -1.
  const bool first = back_count_ == 1;
  if (first)
    only_latch_ = block;
  else if (only_latch_ != block)
    only_latch_ = -1;
  const int enter = finder_.enter_[static_cast<size_t>(block)];
  const int leave = finder_.leave_[static_cast<size_t>(block)];
  // A source outside the dominator tree has no interval. It sets a flag instead of entering the
  // bounds, where its negative number would spoil the minimum.
  if (enter < 0) {
    latch_unreached_ = true;
  } else if (!latch_reached_) {
    latch_reached_ = true;
    latch_enter_min_ = enter;
    latch_leave_max_ = leave;
  } else {
    latch_enter_min_ = std::min(latch_enter_min_, enter);
    latch_leave_max_ = std::max(latch_leave_max_, leave);
  }
}

LoopTraits LoopReader::read() {
  LoopTraits traits;
  std::vector<ExitTest> tests;
  std::vector<int> local;  // the finder's condition number -> its place in traits
  // The exits of one block share their test: each distinct one once, by
  // block and condition (a block that does not branch: one for them all).
  BlockMarks &tested = shared_.marks;
  // The marks still hold the entry indexes of find_back_edges or another reading's bits; here they
  // become, per block, a bit set of the conditions already tested.
  tested.clear();
  bool unbranched_tested = false;
  for (const Edge &e : exits_) {
    const ExitSide side = side_of(e);
    const std::vector<Operation> &list = ops(e.from);
    const bool branches = !list.empty() && list.back().kind == Kind::branch;
    const Condition when = !branches                       ? Condition::none
                           : side == ExitSide::taken        ? list.back().condition
                           : side == ExitSide::fall_through ? negated(list.back().condition)
                                                            : Condition::none;
    bool new_test = false;
    if (!branches) {
      new_test = !unbranched_tested;
      unbranched_tested = true;
    } else {
      uint32_t &seen = tested.mark(static_cast<int>(looped(e.from)));
      // One bit per condition, which needs Condition's values to stay below 32. A block that
      // leaves by both its equal and its not_equal side sets two bits and so yields two tests.
      const uint32_t bit = uint32_t(1) << static_cast<unsigned>(when);
      new_test = (seen & bit) == 0;
      seen |= bit;
    }
    // With looped number 4 and the fall-through side (1) the place is 4 * 3 + 1 = 13. The
    // reference stays valid below because condition_number grows condition_texts, not this table.
    uint32_t &number =
        shared_.condition_of_exit[looped(e.from) * exit_sides + size_t(side)];
    // Two separate needs: this loop's list of tests, and the shared text. Another loop of the nest
    // may have numbered the text already, and then the words are not built again.
    if (new_test || number == SharedReading::unknown) {
      const ExitTest test = exit_test(e);
      if (new_test)
        tests.push_back(test);
      if (number == SharedReading::unknown)
        number = condition_number(exit_words(e, test));
    }
    // local is indexed by the finder's numbers, so it grows to cover every text known so far; the
    // number just looked up is always below that size.
    if (local.size() <= number)
      local.resize(shared_.condition_texts.size(), -1);
    if (local[number] < 0) {
      local[number] = static_cast<int>(traits.conditions.size());
      traits.conditions.push_back(shared_.condition_texts[number]);
    }
    // One entry per exit, in the order of exits_, so exits with the same words point at the same
    // place in traits.conditions.
    traits.exit_condition.push_back(static_cast<uint32_t>(local[number]));
  }
  find_induction(tests, traits);
  find_calls(traits);
  find_walks(traits);
  find_tags(tests, traits);
  return traits;
}

uint32_t LoopReader::condition_number(std::string words) const {
  auto known = shared_.condition_number.find(words);
  if (known == shared_.condition_number.end()) {
    // The next number is the size before the push, which keeps condition_texts[number] equal to
    // the key. The key is copied into the map first, since the push then moves words away.
    const uint32_t next = static_cast<uint32_t>(shared_.condition_texts.size());
    known = shared_.condition_number.emplace(words, next).first;
    shared_.condition_texts.push_back(std::move(words));
  }
  return known->second;
}

ExitSide LoopReader::side_of(const Edge &e) const {
  const IntRange successors = forest_.edges().successors(e.from);
  // Successor 1 is the branch's target and 0 its fall-through. When both are the same block the
  // edge counts as taken; exit_test decides in the same order, so the side and the condition
  // agree.
  if (successors.size() >= 2 && successors[1] == e.to)
    return ExitSide::taken;
  if (successors.size() >= 1 && successors[0] == e.to)
    return ExitSide::fall_through;
  return ExitSide::other;
}

bool LoopReader::dominates_latches(int block) const {
  // With no back edges there is nothing to dominate, so the answer is true for any block.
  if (back_count_ == 0)
    return true;
  const size_t b = static_cast<size_t>(block);
  // dominates() answers a == b when either lies outside the dominator tree.
  if (latch_unreached_ || finder_.enter_[b] < 0)
    return only_latch_ == block;
  // A block dominates another when its interval encloses the other's, so the smallest enter and
  // the largest leave stand for all the sources at once. For sources (3, 4) and (6, 9) the bounds
  // are 3 and 9: a block at (2, 10) passes, one at (5, 10) fails.
  return finder_.enter_[b] <= latch_enter_min_ && latch_leave_max_ <= finder_.leave_[b];
}

void LoopReader::count_writes() {
  each_op([&](const Operation &o, Site) {
    // left & (left - 1) clears the lowest set bit, so each written register is visited once: mask
    // 0b10100 gives 2, then 4.
    for (uint64_t left = o.written; left != 0; left &= left - 1) {
      const int r = __builtin_ctzll(left);
      ++register_writes_[static_cast<size_t>(r)];
      // A register changed as a side effect, with another operand as the destination, is not an
      // update of itself and counts as overwritten.
      const bool updates_itself = o.dst.is_reg() && o.dst.reg == r && o.reads_dst &&
                                  (o.kind == Kind::add || o.kind == Kind::sub ||
                                   o.kind == Kind::exclusive_or || o.kind == Kind::update);
      if (!updates_itself)
        overwritten_ |= uint64_t(1) << r;
    }
    if (writes_dst(o.kind))
      if (const std::optional<Location> at = location_of(o.dst, facts_))
        if (at->slot)
          slot_writes_.emplace_back(at->reg, at->disp);
  });
  // Every write keeps its own entry, duplicates included. Once sorted, equal slots are neighbours
  // and writes_of can take the length of their run as the count.
  std::sort(slot_writes_.begin(), slot_writes_.end());
}

int LoopReader::writes_of(const Location &at) const {
  if (!at.slot)
    return register_writes_[static_cast<size_t>(at.reg)];
  const auto run = std::equal_range(slot_writes_.begin(), slot_writes_.end(),
                                    std::make_pair(at.reg, at.disp));
  return static_cast<int>(run.second - run.first);
}

void LoopReader::find_steps() {
  for (const int b : blocks_) {
    // A block inside a nested loop may run many times per iteration, and one that does not
    // dominate the back edges may be skipped. Passing both checks means that the step runs once in
    // each iteration that goes round again.
    if (!own(b) || !dominates_latches(b))
      continue;
    const std::vector<Operation> &list = ops(b);
    for (size_t i = 0; i < list.size(); ++i) {
      const Operation &o = list[i];
      if ((o.kind != Kind::add && o.kind != Kind::sub) || !o.src.is_imm() || o.src.value == 0)
        continue;
      const std::optional<Location> at = location_of(o.dst, facts_);
      // A second write would make the change per iteration uncertain. For a slot the base register
      // must also stay unwritten, or the same displacement would name another place from one
      // iteration to the next.
      if (!at || writes_of(*at) != 1 || (at->slot && register_writes_[at->reg] != 0))
        continue;
      if (!at->slot && register_step_[static_cast<size_t>(at->reg)] < 0)
        register_step_[static_cast<size_t>(at->reg)] = static_cast<int>(steps_.size());
      // A subtraction is kept as a negative step: sub by 4 is stored as -4.
      steps_.push_back({*at, o.kind == Kind::add ? o.src.value : -o.src.value, Site{b, i}});
    }
  }
}

const std::string &LoopReader::address_name(uint32_t ea) const {
  auto found = shared_.address_names.find(ea);
  // The returned reference outlives later insertions, since an unordered_map does not move its
  // elements when it rehashes.
  if (found == shared_.address_names.end())
    found = shared_.address_names.emplace(ea, facts_.address_name(ea)).first;
  return found->second;
}

const LoopReader::Step *LoopReader::step_at(RegisterId reg) const {
  if (reg < 0)
    return nullptr;
  const int at = register_step_[static_cast<size_t>(reg)];
  return at < 0 ? nullptr : &steps_[static_cast<size_t>(at)];
}

ExitTest LoopReader::exit_test(const Edge &e) const {
  ExitTest test;
  const std::vector<Operation> &list = ops(e.from);
  // Both sites keep block -1 here, which later code takes to mean no branch and no setter.
  if (list.empty() || list.back().kind != Kind::branch)
    return test;
  test.branch = Site{e.from, list.size() - 1};
  const IntRange successors = forest_.edges().successors(e.from);
  const Condition taken = list.back().condition;
  if (successors.size() >= 2 && successors[1] == e.to)
    test.when = taken;
  else if (successors.size() >= 1 && successors[0] == e.to)
    test.when = negated(taken);
  // The decrement in the condition skips the branch itself: with 5 operations the search starts at
  // index 3. The nearest setter wins, because it made the flags that the branch sees.
  for (size_t i = list.size() - 1; i-- > 0;)
    if (list[i].sets_flags) {
      test.setter = Site{e.from, i};
      break;
    }
  return test;
}

std::string LoopReader::exit_words(const Edge &e, const ExitTest &test) const {
  const std::vector<Operation> &list = ops(e.from);
  if (test.branch.block < 0) {
    if (!list.empty() && list.back().kind == Kind::jump && list.back().dst.kind != Operand::Kind::imm)
      return "through a jump table";
    return "unconditionally";
  }
  if (test.when == Condition::other || test.when == Condition::none)
    return std::string("on ") + op(test.branch).mnemonic;
  // The branch is known but what set its flags is not, so the words can name only the mnemonic.
  if (test.setter.block < 0)
    return std::string("on ") + op(test.branch).mnemonic + " of flags from an earlier block";
  return condition_words(op(test.setter), test.when, facts_);
}

std::optional<EntryValue> LoopReader::entry_value(Location at) const {
  // A register's value depends on nothing but its number.
  if (at.slot || at.reg < 0)
    return find_entry_value(at);
  const uint64_t bit = uint64_t(1) << at.reg;
  // The bit, not the optional, says whether the search was made: an empty result is an answer too
  // and is not searched for again.
  if ((entry_known_ & bit) == 0) {
    entry_values_[static_cast<size_t>(at.reg)] = find_entry_value(at);
    entry_known_ |= bit;
  }
  return entry_values_[static_cast<size_t>(at.reg)];
}

std::optional<EntryValue> LoopReader::find_entry_value(Location at) const {
  // Only a reducible loop is entered solely through its header, so that the header's outside
  // predecessors cover every way in.
  if (!forest_.is_reducible(loop_))
    return std::nullopt;
  const ChartEdges &edges = forest_.edges();
  int block = -1;
  for (const int p : edges.predecessors(forest_.header(loop_)))
    if (!forest_.contains(loop_, p)) {
      // A second edge from outside could bring a different value, so the search gives up.
      if (block >= 0)
        return std::nullopt;
      block = p;
    }
  // Walking backwards, the value at loop entry is always what `at` holds at the current point plus
  // offset. For a move of 5 followed by an add of 3, the add makes offset 3 and the move ends the
  // search with 8.
  int64_t offset = 0;
  uint64_t written_after = 0;
  bool redirected = false;
  // At most 16 blocks are read, which bounds the cost and also ends a chain of predecessors that
  // runs in a circle.
  for (int hops = 0; block >= 0 && hops < 16; ++hops) {
    const std::vector<Operation> &list = ops(block);
    for (size_t i = list.size(); i-- > 0;) {
      const Operation &o = list[i];
      if (!writes(o, at)) {
        written_after |= o.written;
        continue;
      }
      // The operation changes the location other than through its destination operand, so the new
      // value cannot be derived.
      if (!names(o.dst, at))
        return std::nullopt;
      if ((o.kind == Kind::add || o.kind == Kind::sub) && o.src.is_imm()) {
        offset += o.kind == Kind::add ? o.src.value : -o.src.value;
      } else if (o.kind == Kind::move && o.src.is_imm()) {
        return EntryValue{no_register, offset + o.src.value};
      } else if (o.kind == Kind::exclusive_or && same_operand(o.dst, o.src)) {
        return EntryValue{no_register, offset};
      } else if (o.kind == Kind::move && o.src.is_reg() && o.src.size >= 4) {
        // A copy of what the source held here; only the register that the
        // chain ends at must keep its value up to the loop (checked below).
        at = Location{false, o.src.reg, 0, o.src.size};
        redirected = true;
      } else if (o.kind == Kind::address && o.src.index == no_register) {
        if (o.src.absolute)
          return EntryValue{no_register, offset + o.src.value};
        if (o.src.base == no_register)
          return std::nullopt;
        // An address of base + 16 adds 16 to offset and carries on with the base register.
        offset += o.src.value;
        at = Location{false, o.src.base, 0, 8};
        redirected = true;
      } else {
        return std::nullopt;
      }
      written_after |= o.written;
    }
    const IntRange above = edges.predecessors(block);
    // Going further up is sound only while the block has a single predecessor outside the loop.
    // Otherwise the walk stops and the result rests on what it has found so far.
    block = above.size() == 1 && !forest_.contains(loop_, above[0]) ? above[0] : -1;
  }
  // Without a redirection nothing was learned beyond the location's own name. The final register
  // must also be unwritten from there to the loop, since EntryValue speaks of what the base holds
  // at loop entry.
  if (!redirected || at.slot || in_mask(written_after, at.reg))
    return std::nullopt;
  return EntryValue{at.reg, offset};
}

std::optional<uint64_t> LoopReader::step_first(const Step &step, Site test) const {
  // Equal indexes mean that the step itself sets the flags, so the test sees the value already
  // stepped, and the answer is 1.
  if (step.site.block == test.block)
    return step.site.index <= test.index ? 1 : 0;
  if (finder_.dominates(step.site.block, test.block))
    return 1;
  if (finder_.dominates(test.block, step.site.block))
    return 0;
  return std::nullopt;
}

std::optional<uint64_t> LoopReader::count_at(const Step &step, const ExitTest &test,
                                             std::optional<int64_t> *bound) const {
  const Operation &setter = op(test.setter);
  // The condition under which this edge leaves the loop, not the one that keeps it running.
  Condition when = test.when;
  std::optional<EntryValue> limit;
  Site seen = test.setter;
  if (test.setter.block == step.site.block && test.setter.index == step.site.index) {
    // The step's own flags are read as a comparison of its result with zero, which is used only
    // for equality.
    if (when != Condition::equal && when != Condition::not_equal)
      return std::nullopt;
    limit = EntryValue{no_register, 0};
  } else if (setter.kind == Kind::test && names(setter.dst, step.at) &&
             same_operand(setter.dst, setter.src)) {
    // Testing a value against itself leaves no carry, so below_equal then holds just for zero and
    // above just for a value other than zero.
    when = when == Condition::below_equal ? Condition::equal
           : when == Condition::above     ? Condition::not_equal
                                          : when;
    limit = EntryValue{no_register, 0};
  } else if (setter.kind == Kind::compare) {
    const bool left = names(setter.dst, step.at), right = names(setter.src, step.at);
    // Either the compare does not involve the step, or both sides name it; in both cases there is
    // no separate limit.
    if (left == right)
      return std::nullopt;
    const Operand &other = left ? setter.src : setter.dst;
    // The condition is turned so that the step reads as the left side: 10 below x becomes x above
    // 10.
    if (!left)
      when = swapped(when);
    if (other.is_imm()) {
      limit = EntryValue{no_register, other.value};
      // Sign-extended: the bound as the listing spells it.
      if (other.value < 0 && setter.dst.size < 8 && when == Condition::equal)
        limit->offset &= (int64_t(1) << (8 * setter.dst.size)) - 1;
    }
    else if (const std::optional<Location> at = location_of(other, facts_); at && writes_of(*at) == 0)
      limit = entry_value(*at);
  }
  if (!limit || when == Condition::not_equal)
    return std::nullopt;
  // Only a constant limit is reported as the bound; a count between two values on the same
  // register leaves it empty.
  if (limit->base == no_register)
    *bound = limit->offset;
  const std::optional<EntryValue> start = entry_value(step.at);
  const std::optional<uint64_t> first = step_first(step, seen);
  // With equal bases the unknown register cancels out. If the location starts at {r, 0} and the
  // limit is {r, 16}, the offsets alone give a distance of 16.
  if (!start || !first || start->base != limit->base)
    return std::nullopt;
  // The width of the compared value, never under 8 bits: size 4 gives 32, and size 0 is treated as
  // 1 and gives 8.
  const unsigned bits = std::max<unsigned>(8, 8u * std::max<unsigned>(setter.dst.size, 1));
  return steps_until(start->offset, step.step, limit->offset, when, bits, *first);
}

// Exchanges the operands, unlike negated(), which turns the outcome round: below_equal becomes
// above_equal here but above there. Equality reads the same both ways and falls to the default.
Condition LoopReader::swapped(Condition c) {
  switch (c) {
    case Condition::below: return Condition::above;
    case Condition::above: return Condition::below;
    case Condition::below_equal: return Condition::above_equal;
    case Condition::above_equal: return Condition::below_equal;
    case Condition::less: return Condition::greater;
    case Condition::greater: return Condition::less;
    case Condition::less_equal: return Condition::greater_equal;
    case Condition::greater_equal: return Condition::less_equal;
    default: return c;
  }
}

void LoopReader::find_induction(const std::vector<ExitTest> &tests, LoopTraits &traits) const {
  if (steps_.empty())
    return;
  const auto induction_of = [&](const Step &s) {
    Induction i;
    i.location = s.at.slot ? operand_words(op(s.site).dst, facts_)
                           : facts_.register_name(s.at.reg, s.at.size);
    i.step = s.step;
    if (const std::optional<EntryValue> v = entry_value(s.at); v && v->base == no_register)
      i.start = v->offset;
    return i;
  };
  // A fixed count needs one way out: the test, run every iteration.
  const bool one_test =
      !tests.empty() && std::all_of(tests.begin(), tests.end(), [&](const ExitTest &t) {
        return t.branch.block == tests.front().branch.block && t.setter.block >= 0;
      });
  const Step *compared = nullptr;
  for (const Step &s : steps_) {
    for (const ExitTest &t : tests) {
      if (t.setter.block < 0)
        continue;
      const Operation &setter = op(t.setter);
      const bool about = names(setter.dst, s.at) || names(setter.src, s.at) ||
                         (t.setter.block == s.site.block && t.setter.index == s.site.index);
      if (!about)
        continue;
      // The first step that some test involves is remembered as the fallback, in case no step
      // yields a count.
      if (compared == nullptr)
        compared = &s;
      std::optional<int64_t> bound;
      // A test that some iterations skip could miss the value that ends the loop, so it must
      // dominate the back edges as well as be the only one.
      const std::optional<uint64_t> count =
          one_test && dominates_latches(t.setter.block) ? count_at(s, t, &bound) : std::nullopt;
      if (count) {
        traits.induction = induction_of(s);
        traits.induction->bound = bound;
        traits.trip_count = count;
        return;
      }
    }
  }
  // No count was found, so neither bound nor trip count is set; a step that a test looks at is
  // preferred to the first one in block order.
  traits.induction = induction_of(compared != nullptr ? *compared : steps_.front());
}

void LoopReader::find_calls(LoopTraits &traits) const {
  std::vector<uint32_t> named;  // beside traits.calls
  each_op([&](const Operation &o, Site) {
    if (o.kind != Kind::call)
      return;
    // A callee already listed returns before the limit is looked at, so more_calls is set only for
    // one that did not fit.
    if (o.indirect)
      traits.indirect_call = true;
    else if (std::find(named.begin(), named.end(), o.callee) != named.end())
      return;
    else if (named.size() < max_listed_traits)
      named.push_back(o.callee);
    else
      traits.more_calls = true;
  });
  // Names are looked up only for the callees kept. Two addresses may have the same name, so
  // traits.calls can end up shorter than named.
  for (const uint32_t callee : named) {
    const std::string &name = address_name(callee);
    if (std::find(traits.calls.begin(), traits.calls.end(), name) == traits.calls.end())
      traits.calls.push_back(name);
  }
}

// How far the address moves per iteration: a base stepping by 4 and an index stepping by 1 at
// scale 8 give 12. Opposite steps can cancel to 0, which the caller treats like an address that
// has no step.
int64_t LoopReader::stride_of(const Operand &m) const {
  int64_t stride = 0;
  if (const Step *s = step_at(m.base))
    stride += s->step;
  if (const Step *s = step_at(m.index))
    stride += s->step * std::max<int64_t>(m.scale, 1);
  return stride;
}

std::optional<uint32_t> LoopReader::constant_in(RegisterId reg, Site site,
                                                const LastWrites &last) const {
  if (reg < 0)
    return std::nullopt;
  // The latest write in the block settles the matter: if it is not a constant, an older value or
  // the one at loop entry no longer counts.
  if (const int i = last[static_cast<size_t>(reg)]; i >= 0) {
    const Operation &o = ops(site.block)[static_cast<size_t>(i)];
    if (o.kind == Kind::address && o.src.absolute && o.src.index == no_register)
      return static_cast<uint32_t>(o.src.value);
    if (o.kind == Kind::move && o.src.is_imm())
      return static_cast<uint32_t>(o.src.value);
    return std::nullopt;
  }
  // The register is written elsewhere in the loop, so what it holds at the start of this block may
  // differ between iterations.
  if (register_writes_[static_cast<size_t>(reg)] != 0)
    return std::nullopt;
  const std::optional<EntryValue> v = entry_value(Location{false, reg, 0, 8});
  if (v && v->base == no_register)
    return static_cast<uint32_t>(v->offset);
  return std::nullopt;
}

std::optional<uint32_t> LoopReader::table_of(const Operand &m, Site site,
                                             const LastWrites &last) const {
  uint8_t byte = 0;
  std::optional<uint32_t> address;
  // Three shapes are tried in order: an absolute address with an index; a base register with a
  // displacement from 0x1000 up, where the displacement is the table and the base serves as index;
  // and base plus index with a known base. In the last, a base of 0x401000 and a displacement of 8
  // give 0x401008.
  if (m.absolute && m.index != no_register)
    address = static_cast<uint32_t>(m.value);
  else if (!m.absolute && m.base != no_register && m.value >= 0x1000 && m.value <= 0xffffffff)
    address = static_cast<uint32_t>(m.value);
  else if (!m.absolute && m.base != no_register && m.index != no_register)
    if (const std::optional<uint32_t> base = constant_in(m.base, site, last))
      address = *base + static_cast<uint32_t>(m.value);
  // Reading one byte checks that the candidate address has data behind it; an ordinary number that
  // only looks like an address is dropped here if the read fails.
  if (!address || !facts_.read_data(*address, &byte, 1))
    return std::nullopt;
  return address;
}

void LoopReader::find_walks(LoopTraits &traits) const {
  std::vector<const Operand *> seen;  // beside traits.walks
  LastWrites last;
  int block = -1;
  each_op([&](const Operation &o, Site site) {
    if (traits.more_walks)
      return;
    // Writes in another block say nothing certain about this one, as control may arrive by a
    // different path, so the record starts afresh.
    if (site.block != block) {
      block = site.block;
      last.fill(-1);
    }
    // The operands are examined before this operation's own writes are recorded: a load that
    // overwrites its base register must still see the earlier value of it.
    walk_operands(o, site, last, seen, traits);
    for (uint64_t left = o.written; left != 0; left &= left - 1)
      last[static_cast<size_t>(__builtin_ctzll(left))] = static_cast<int>(site.index);
  });
}

void LoopReader::walk_operands(const Operation &o, Site site, const LastWrites &last,
                               std::vector<const Operand *> &seen, LoopTraits &traits) const {
  if (o.kind == Kind::address || o.kind == Kind::other || o.kind == Kind::call ||
      o.kind == Kind::jump)
    return;
  for (const Operand *m : {&o.dst, &o.src}) {
    if (!m->is_mem())
      continue;
    const bool store = m == &o.dst && writes_dst(o.kind);
    // A compare or test reads its destination operand without writing it, so it counts as a load
    // even there.
    const bool load = m == &o.src || o.reads_dst || o.kind == Kind::compare ||
                      o.kind == Kind::test;
    const int64_t stride = stride_of(*m);
    // An address that does not move is of interest only as a table lookup, so it must be a pure
    // load.
    if (stride == 0 && (!load || store))
      continue;
    const auto same = std::find_if(seen.begin(), seen.end(),
                                   [&](const Operand *k) { return same_operand(*k, *m); });
    // seen and traits.walks run in parallel, so the position in one is the index in the other. A
    // load and a later store through the same operand become one walk with both flags set.
    if (same != seen.end()) {
      MemoryWalk &w = traits.walks[static_cast<size_t>(same - seen.begin())];
      w.load |= load;
      w.store |= store;
      continue;
    }
    MemoryWalk walk;
    walk.width = m->size;
    walk.load = load;
    walk.store = store;
    walk.stride = stride;
    if (stride == 0) {
      const std::optional<uint32_t> table = table_of(*m, site, last);
      if (!table)
        continue;
      walk.table = true;
      walk.table_address = *table;
    }
    // The limit is checked after merging and after the table test, so more_walks means that a
    // real, new walk was left out.
    if (traits.walks.size() >= max_listed_traits) {
      traits.more_walks = true;
      return;
    }
    if (walk.table)
      walk.table_name = address_name(walk.table_address);
    walk.operand = operand_words(*m, facts_);
    // Both lists must grow together, or the index taken from seen above would pick the wrong walk.
    seen.push_back(m);
    traits.walks.push_back(std::move(walk));
  }
}

}  // namespace sim::analysis::reading
