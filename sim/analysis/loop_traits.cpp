#include "loop_traits.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <cassert>
#include <cstdio>

#include "loop_words.hpp"
#include "trip_count.hpp"

namespace sim::analysis {

namespace {

using Kind = Operation::Kind;

// An operation's place in the chart.
struct Site {
  int block = -1;
  size_t index = 0;
};

// A register, or a stack slot ([stack register + disp], no index).
struct Location {
  bool slot = false;
  RegisterId reg = no_register;  // the register, or the slot's base
  int64_t disp = 0;
  uint8_t size = 0;

  bool operator==(const Location &o) const {
    return slot == o.slot && reg == o.reg && (!slot || disp == o.disp);
  }
};

bool in_mask(uint64_t mask, RegisterId reg) { return reg >= 0 && (mask >> reg & 1) != 0; }

bool writes_dst(Kind kind) {
  return kind == Kind::move || kind == Kind::address || kind == Kind::add || kind == Kind::sub ||
         kind == Kind::exclusive_or || kind == Kind::update || kind == Kind::exchange;
}

bool writes(const Operation &op, const Location &at) {
  if (!at.slot)
    return in_mask(op.written, at.reg);
  const auto hits = [&](const Operand &o) {
    return o.is_mem() && o.base == at.reg && o.index == no_register && o.value == at.disp;
  };
  return (writes_dst(op.kind) && hits(op.dst)) || (op.kind == Kind::exchange && hits(op.src));
}

// The location an operand names when it can be an induction.
std::optional<Location> location_of(const Operand &o, const InstructionFacts &facts) {
  if (o.is_reg())
    return Location{false, o.reg, 0, o.size};
  if (o.is_mem() && !o.absolute && o.index == no_register && facts.is_stack_register(o.base))
    return Location{true, o.base, o.value, o.size};
  return std::nullopt;
}

bool names(const Operand &o, const Location &at) {
  if (!at.slot)
    return o.is_reg() && o.reg == at.reg;
  return o.is_mem() && o.base == at.reg && o.index == no_register && o.value == at.disp;
}

Condition negated(Condition c) {
  switch (c) {
    case Condition::equal: return Condition::not_equal;
    case Condition::not_equal: return Condition::equal;
    case Condition::below: return Condition::above_equal;
    case Condition::above_equal: return Condition::below;
    case Condition::below_equal: return Condition::above;
    case Condition::above: return Condition::below_equal;
    case Condition::less: return Condition::greater_equal;
    case Condition::greater_equal: return Condition::less;
    case Condition::less_equal: return Condition::greater;
    case Condition::greater: return Condition::less_equal;
    case Condition::negative: return Condition::not_negative;
    case Condition::not_negative: return Condition::negative;
    default: return c;
  }
}

// A value that a location holds on entry to the loop: `offset` plus, unless
// base is no_register, what base held there.
struct EntryValue {
  RegisterId base = no_register;
  int64_t offset = 0;
};

// What one exit edge tests: the compare or test before its branch, and the
// condition that takes the edge.
struct ExitTest {
  Site branch;
  Site setter;  // -1 block: none in the branch's block
  Condition when = Condition::none;
};


// Everything about one loop, read once.
class LoopReader {
 public:
  LoopReader(const LoopTraitsFinder &finder, int loop, std::vector<Edge> exits)
      : finder_(finder),
        facts_(finder.facts()),
        forest_(finder.forest()),
        loop_(loop),
        exits_(std::move(exits)) {
    const IntRange members = forest_.blocks(loop);
    blocks_.assign(members.begin(), members.end());
    std::sort(blocks_.begin(), blocks_.end());
    // LoopForest::back_edges, without the sort that nothing here needs.
    const std::vector<int> entries = forest_.entries(loop);
    for (const int b : blocks_)
      for (const int s : forest_.edges().successors(b))
        if (std::binary_search(entries.begin(), entries.end(), s))
          back_.push_back({b, s});
    for (const Edge &e : back_)
      latches_.push_back(e.from);
    count_writes();
    find_steps();
  }

  LoopTraits read() {
    LoopTraits traits;
    std::vector<ExitTest> tests;
    std::vector<int> local;  // the finder's condition number -> its place in traits
    std::unordered_set<uint64_t> distinct;
    for (const Edge &e : exits_) {
      const ExitTest test = exit_test(e);
      const uint32_t number = finder_.exit_condition(e, [&] { return exit_words(e, test); });
      if (local.size() <= number)
        local.resize(finder_.condition_count(), -1);
      if (local[number] < 0) {
        local[number] = static_cast<int>(traits.conditions.size());
        traits.conditions.push_back(finder_.condition_text(number));
      }
      traits.exit_condition.push_back(static_cast<uint32_t>(local[number]));
      // The exits of one block share their test: each distinct one once.
      const uint64_t key = uint64_t(uint32_t(test.branch.block)) << 8 | uint64_t(test.when);
      if (distinct.insert(key).second)
        tests.push_back(test);
    }
    find_induction(tests, traits);
    find_calls(traits);
    find_walks(traits);
    find_tags(tests, traits);
    return traits;
  }

 private:
  struct Step {
    Location at;
    int64_t step;
    Site site;
  };

  const std::vector<Operation> &ops(int block) const { return finder_.operations(block); }
  const Operation &op(Site s) const { return ops(s.block)[s.index]; }
  bool own(int block) const { return forest_.loop_of(block) == loop_; }
  bool dominates_latches(int block) const {
    return std::all_of(latches_.begin(), latches_.end(),
                       [&](int l) { return finder_.dominates(block, l); });
  }
  template <class Visit>
  void each_op(Visit visit) const {
    for (const int b : blocks_) {
      const std::vector<Operation> &list = ops(b);
      for (size_t i = 0; i < list.size(); ++i)
        visit(list[i], Site{b, i});
    }
  }

  // How often the loop writes each register and stack slot, and which
  // registers something other than an update of themselves writes.
  void count_writes() {
    each_op([&](const Operation &o, Site) {
      for (uint64_t left = o.written; left != 0; left &= left - 1) {
        const int r = __builtin_ctzll(left);
        ++register_writes_[static_cast<size_t>(r)];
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
    std::sort(slot_writes_.begin(), slot_writes_.end());
  }
  int writes_of(const Location &at) const {
    if (!at.slot)
      return register_writes_[static_cast<size_t>(at.reg)];
    const auto run = std::equal_range(slot_writes_.begin(), slot_writes_.end(),
                                      std::make_pair(at.reg, at.disp));
    return static_cast<int>(run.second - run.first);
  }

  void find_steps() {
    for (const int b : blocks_) {
      if (!own(b) || !dominates_latches(b))
        continue;
      const std::vector<Operation> &list = ops(b);
      for (size_t i = 0; i < list.size(); ++i) {
        const Operation &o = list[i];
        if ((o.kind != Kind::add && o.kind != Kind::sub) || !o.src.is_imm() || o.src.value == 0)
          continue;
        const std::optional<Location> at = location_of(o.dst, facts_);
        if (!at || writes_of(*at) != 1 || (at->slot && register_writes_[at->reg] != 0))
          continue;
        steps_.push_back({*at, o.kind == Kind::add ? o.src.value : -o.src.value, Site{b, i}});
      }
    }
  }
  const Step *step_at(RegisterId reg) const {
    for (const Step &s : steps_)
      if (!s.at.slot && s.at.reg == reg)
        return &s;
    return nullptr;
  }

  ExitTest exit_test(const Edge &e) const {
    ExitTest test;
    const std::vector<Operation> &list = ops(e.from);
    if (list.empty() || list.back().kind != Kind::branch)
      return test;
    test.branch = Site{e.from, list.size() - 1};
    const IntRange successors = forest_.edges().successors(e.from);
    const Condition taken = list.back().condition;
    if (successors.size() >= 2 && successors[1] == e.to)
      test.when = taken;
    else if (successors.size() >= 1 && successors[0] == e.to)
      test.when = negated(taken);
    for (size_t i = list.size() - 1; i-- > 0;)
      if (list[i].sets_flags) {
        test.setter = Site{e.from, i};
        break;
      }
    return test;
  }

  std::string exit_words(const Edge &e, const ExitTest &test) const {
    const std::vector<Operation> &list = ops(e.from);
    if (test.branch.block < 0) {
      if (!list.empty() && list.back().kind == Kind::jump && list.back().dst.kind != Operand::Kind::imm)
        return "through a jump table";
      return "unconditionally";
    }
    if (test.when == Condition::other || test.when == Condition::none)
      return std::string("on ") + op(test.branch).mnemonic;
    if (test.setter.block < 0)
      return std::string("on ") + op(test.branch).mnemonic + " of flags from an earlier block";
    return condition_words(op(test.setter), test.when, facts_);
  }

  // What at holds on entry to the loop, from the entry's one outside
  // predecessor and the chain of single predecessors above it: every path
  // into the loop runs through them in order.
  std::optional<EntryValue> entry_value(Location at) const {
    if (!forest_.is_reducible(loop_))
      return std::nullopt;
    const ChartEdges &edges = forest_.edges();
    int block = -1;
    for (const int p : edges.predecessors(forest_.header(loop_)))
      if (!forest_.contains(loop_, p)) {
        if (block >= 0)
          return std::nullopt;
        block = p;
      }
    int64_t offset = 0;
    uint64_t written_after = 0;
    bool redirected = false;
    for (int hops = 0; block >= 0 && hops < 16; ++hops) {
      const std::vector<Operation> &list = ops(block);
      for (size_t i = list.size(); i-- > 0;) {
        const Operation &o = list[i];
        if (!writes(o, at)) {
          written_after |= o.written;
          continue;
        }
        if (!names(o.dst, at))
          return std::nullopt;
        if ((o.kind == Kind::add || o.kind == Kind::sub) && o.src.is_imm()) {
          offset += o.kind == Kind::add ? o.src.value : -o.src.value;
        } else if (o.kind == Kind::move && o.src.is_imm()) {
          return EntryValue{no_register, offset + o.src.value};
        } else if (o.kind == Kind::exclusive_or && same_operand(o.dst, o.src)) {
          return EntryValue{no_register, offset};
        } else if (o.kind == Kind::move && o.src.is_reg() && o.src.size >= 4 &&
                   !in_mask(written_after, o.src.reg)) {
          at = Location{false, o.src.reg, 0, o.src.size};
          redirected = true;
        } else if (o.kind == Kind::address && o.src.index == no_register) {
          if (o.src.absolute)
            return EntryValue{no_register, offset + o.src.value};
          if (o.src.base == no_register || in_mask(written_after, o.src.base))
            return std::nullopt;
          offset += o.src.value;
          at = Location{false, o.src.base, 0, 8};
          redirected = true;
        } else {
          return std::nullopt;
        }
        written_after |= o.written;
      }
      const IntRange above = edges.predecessors(block);
      block = above.size() == 1 && !forest_.contains(loop_, above[0]) ? above[0] : -1;
    }
    if (!redirected || at.slot || in_mask(written_after, at.reg))
      return std::nullopt;
    return EntryValue{at.reg, offset};
  }

  // 1 when the step runs before the test in each iteration, 0 when after,
  // nothing when neither is sure.
  std::optional<uint64_t> step_first(const Step &step, Site test) const {
    if (step.site.block == test.block)
      return step.site.index <= test.index ? 1 : 0;
    if (finder_.dominates(step.site.block, test.block))
      return 1;
    if (finder_.dominates(test.block, step.site.block))
      return 0;
    return std::nullopt;
  }

  // The trip count when step's location is what test compares.
  std::optional<uint64_t> count_at(const Step &step, const ExitTest &test,
                                   std::optional<int64_t> *bound) const {
    const Operation &setter = op(test.setter);
    Condition when = test.when;
    std::optional<EntryValue> limit;
    Site seen = test.setter;
    if (test.setter.block == step.site.block && test.setter.index == step.site.index) {
      if (when != Condition::equal && when != Condition::not_equal)
        return std::nullopt;
      limit = EntryValue{no_register, 0};
    } else if (setter.kind == Kind::test && names(setter.dst, step.at) &&
               same_operand(setter.dst, setter.src)) {
      when = when == Condition::below_equal ? Condition::equal
             : when == Condition::above     ? Condition::not_equal
                                            : when;
      limit = EntryValue{no_register, 0};
    } else if (setter.kind == Kind::compare) {
      const bool left = names(setter.dst, step.at), right = names(setter.src, step.at);
      if (left == right)
        return std::nullopt;
      const Operand &other = left ? setter.src : setter.dst;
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
    if (limit->base == no_register)
      *bound = limit->offset;
    const std::optional<EntryValue> start = entry_value(step.at);
    const std::optional<uint64_t> first = step_first(step, seen);
    if (!start || !first || start->base != limit->base)
      return std::nullopt;
    const unsigned bits = std::max<unsigned>(8, 8u * std::max<unsigned>(setter.dst.size, 1));
    return steps_until(start->offset, step.step, limit->offset, when, bits, *first);
  }

  static Condition swapped(Condition c) {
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

  void find_induction(const std::vector<ExitTest> &tests, LoopTraits &traits) const {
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
        if (compared == nullptr)
          compared = &s;
        std::optional<int64_t> bound;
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
    traits.induction = induction_of(compared != nullptr ? *compared : steps_.front());
  }

  void find_calls(LoopTraits &traits) const {
    std::vector<uint32_t> named;  // beside traits.calls
    each_op([&](const Operation &o, Site) {
      if (o.kind != Kind::call)
        return;
      if (o.indirect)
        traits.indirect_call = true;
      else if (std::find(named.begin(), named.end(), o.callee) != named.end())
        return;
      else if (named.size() < max_listed_traits)
        named.push_back(o.callee);
      else
        traits.more_calls = true;
    });
    for (const uint32_t callee : named) {
      std::string name = facts_.address_name(callee);
      if (std::find(traits.calls.begin(), traits.calls.end(), name) == traits.calls.end())
        traits.calls.push_back(std::move(name));
    }
  }

  int64_t stride_of(const Operand &m) const {
    int64_t stride = 0;
    if (const Step *s = step_at(m.base))
      stride += s->step;
    if (const Step *s = step_at(m.index))
      stride += s->step * std::max<int64_t>(m.scale, 1);
    return stride;
  }

  // The constant address that reg holds at site: set by an address or move of
  // a constant earlier in its block, or on entry to a loop that never writes it.
  std::optional<uint32_t> constant_in(RegisterId reg, Site site) const {
    const std::vector<Operation> &list = ops(site.block);
    for (size_t i = site.index; i-- > 0;) {
      const Operation &o = list[i];
      if (!in_mask(o.written, reg))
        continue;
      if (o.kind == Kind::address && o.src.absolute && o.src.index == no_register)
        return static_cast<uint32_t>(o.src.value);
      if (o.kind == Kind::move && o.src.is_imm())
        return static_cast<uint32_t>(o.src.value);
      return std::nullopt;
    }
    if (register_writes_[static_cast<size_t>(reg)] != 0)
      return std::nullopt;
    const std::optional<EntryValue> v = entry_value(Location{false, reg, 0, 8});
    if (v && v->base == no_register)
      return static_cast<uint32_t>(v->offset);
    return std::nullopt;
  }

  // The table that the load m at site reads by index, if it reads one.
  std::optional<uint32_t> table_of(const Operand &m, Site site) const {
    uint8_t byte = 0;
    std::optional<uint32_t> address;
    if (m.absolute && m.index != no_register)
      address = static_cast<uint32_t>(m.value);
    else if (!m.absolute && m.base != no_register && m.value >= 0x1000 && m.value <= 0xffffffff)
      address = static_cast<uint32_t>(m.value);
    else if (!m.absolute && m.base != no_register && m.index != no_register)
      if (const std::optional<uint32_t> base = constant_in(m.base, site))
        address = *base + static_cast<uint32_t>(m.value);
    if (!address || !facts_.read_data(*address, &byte, 1))
      return std::nullopt;
    return address;
  }

  void find_walks(LoopTraits &traits) const {
    std::vector<const Operand *> seen;  // beside traits.walks
    each_op([&](const Operation &o, Site site) {
      if (o.kind == Kind::address || o.kind == Kind::other || o.kind == Kind::call ||
          o.kind == Kind::jump || traits.more_walks)
        return;
      for (const Operand *m : {&o.dst, &o.src}) {
        if (!m->is_mem())
          continue;
        const bool store = m == &o.dst && writes_dst(o.kind);
        const bool load = m == &o.src || o.reads_dst || o.kind == Kind::compare ||
                          o.kind == Kind::test;
        const int64_t stride = stride_of(*m);
        if (stride == 0 && (!load || store))
          continue;
        const auto same = std::find_if(seen.begin(), seen.end(),
                                       [&](const Operand *k) { return same_operand(*k, *m); });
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
          const std::optional<uint32_t> table = table_of(*m, site);
          if (!table)
            continue;
          walk.table = true;
          walk.table_address = *table;
        }
        if (traits.walks.size() >= max_listed_traits) {
          traits.more_walks = true;
          return;
        }
        if (walk.table)
          walk.table_name = facts_.address_name(walk.table_address);
        walk.operand = operand_words(*m, facts_);
        seen.push_back(m);
        traits.walks.push_back(std::move(walk));
      }
    });
  }

  bool stored_or_carried(Site site) const {
    const Operation &x = op(site);
    if (x.dst.is_mem())
      return true;
    if (!x.dst.is_reg() || (x.src.is_reg() && x.src.reg == x.dst.reg))
      return false;
    if (!in_mask(overwritten_, x.dst.reg))
      return true;
    const std::vector<Operation> &list = ops(site.block);
    for (size_t i = site.index + 1; i < list.size(); ++i) {
      const Operation &o = list[i];
      if (o.kind == Kind::move && o.dst.is_mem() && o.src.is_reg() && o.src.reg == x.dst.reg)
        return true;
      if (in_mask(o.written, x.dst.reg))
        return false;
    }
    return false;
  }

  bool copies() const {
    for (const int b : blocks_) {
      uint64_t loaded = 0;  // registers holding what a walked load read
      for (const Operation &o : ops(b)) {
        if (o.kind == Kind::move && o.dst.is_mem() && o.src.is_reg() && in_mask(loaded, o.src.reg) &&
            stride_of(o.dst) != 0)
          return true;
        loaded &= ~o.written;
        if (o.kind == Kind::move && o.dst.is_reg() && o.src.is_mem() && stride_of(o.src) != 0)
          loaded |= uint64_t(1) << o.dst.reg;
      }
    }
    return false;
  }

  // A loop's own variable on the stack, not data it reads.
  bool is_stack_slot(const Operand &m) const {
    return m.is_mem() && !m.absolute && m.index == no_register && facts_.is_stack_register(m.base);
  }

  bool scans(const std::vector<ExitTest> &tests) const {
    for (const ExitTest &t : tests) {
      if (t.setter.block < 0)
        continue;
      const Operation &s = op(t.setter);
      if (s.kind != Kind::compare && s.kind != Kind::test)
        continue;
      const bool constant = s.src.is_imm() || same_operand(s.dst, s.src);
      if (!constant)
        continue;
      if (s.dst.is_mem() && !is_stack_slot(s.dst))
        return true;
      if (!s.dst.is_reg())
        continue;
      const std::vector<Operation> &list = ops(t.setter.block);
      for (size_t i = t.setter.index; i-- > 0;) {
        if (!in_mask(list[i].written, s.dst.reg))
          continue;
        if (list[i].kind == Kind::move && list[i].src.is_mem() && !is_stack_slot(list[i].src))
          return true;
        break;
      }
    }
    return false;
  }

  // Two bytes of memory swapped in one block: each loaded (into a register
  // or a copy of it) and stored where the other was.
  bool swaps_bytes() const {
    struct Store {
      const Operand *memory;
      int load;  // the load whose value it stores
    };
    for (const int b : blocks_) {
      std::vector<const Operand *> loads;
      std::vector<Store> stores;
      std::array<int, 64> origin;
      origin.fill(-1);
      for (const Operation &o : ops(b)) {
        if (o.kind == Kind::move && o.dst.is_mem() && o.dst.size == 1 && o.src.is_reg())
          stores.push_back({&o.dst, origin[static_cast<size_t>(o.src.reg)]});
        int kept = -1;
        if (o.kind == Kind::move && o.dst.is_reg() && o.src.is_mem() && o.src.size == 1) {
          kept = static_cast<int>(loads.size());
          loads.push_back(&o.src);
        } else if (o.kind == Kind::move && o.dst.is_reg() && o.src.is_reg()) {
          kept = origin[static_cast<size_t>(o.src.reg)];
        }
        for (size_t r = 0; r < origin.size(); ++r)
          if (in_mask(o.written, static_cast<RegisterId>(r)))
            origin[r] = -1;
        if (o.dst.is_reg() && kept >= 0)
          origin[static_cast<size_t>(o.dst.reg)] = kept;
      }
      const auto stored = [&](const Operand *m, int load) {
        return std::any_of(stores.begin(), stores.end(), [&](const Store &s) {
          return s.load == load && same_operand(*s.memory, *m);
        });
      };
      for (size_t x = 0; x < loads.size(); ++x)
        for (size_t y = 0; y < loads.size(); ++y)
          if (!same_operand(*loads[x], *loads[y]) && stored(loads[x], static_cast<int>(y)) &&
              stored(loads[y], static_cast<int>(x)))
            return true;
    }
    return false;
  }

  // The flattening score; *fans_out when the dispatcher's rule holds.
  double flattening(bool *fans_out) const {
    const std::vector<Edge> &back = back_;
    *fans_out = false;
    if (back.empty())
      return 0;
    std::map<int, size_t> reaching;
    for (const Edge &e : back)
      ++reaching[e.to];
    const auto most = std::max_element(
        reaching.begin(), reaching.end(),
        [](const std::pair<const int, size_t> &a, const std::pair<const int, size_t> &b) {
          return a.second < b.second;
        });
    const int dispatcher = most->first;
    size_t dominated = 0;
    std::map<int, int> children;  // the dispatcher and its successors in the loop
    children[dispatcher] = 0;
    for (const int s : forest_.edges().successors(dispatcher))
      if (forest_.contains(loop_, s))
        children[s] = 0;
    for (const int b : blocks_) {
      if (finder_.dominates(dispatcher, b))
        ++dominated;
      const auto parent = children.find(finder_.immediate_dominator(b));
      if (parent != children.end())
        ++parent->second;
    }
    const double score = static_cast<double>(dominated) / static_cast<double>(blocks_.size());
    const bool most_back = 2 * most->second > back.size();
    const bool fan = std::any_of(children.begin(), children.end(), [](const auto &c) {
      return c.second >= dispatcher_fan_out;
    });
    *fans_out = most_back && fan;
    return score;
  }

  std::vector<std::string> crypto_names(const LoopTraits &traits) const {
    std::vector<std::string> found;
    const auto add = [&](const char *name) {
      if (std::find(found.begin(), found.end(), name) == found.end())
        found.push_back(name);
    };
    const auto check = [&](int64_t value) {
      const uint64_t v = static_cast<uint64_t>(value);
      for (const CryptoConstant &c : crypto_constants()) {
        const bool wide = c.value > 0xffffffffu;
        const uint64_t mask = wide ? ~uint64_t(0) : 0xffffffffu;
        if ((v & mask) == c.value || ((0 - v) & mask) == c.value)
          add(c.algorithm);
      }
    };
    each_op([&](const Operation &o, Site) {
      if (o.has_immediate && o.immediate != 0)
        check(o.immediate);
      for (const Operand *m : {&o.dst, &o.src})
        if (m->is_mem() && !m->absolute && (m->value > 0xffff || m->value < -0xffff))
          check(m->value);
    });
    for (const MemoryWalk &w : traits.walks) {
      if (!w.table)
        continue;
      for (const CryptoTable &t : crypto_tables()) {
        if (t.width != w.width)
          continue;
        bool same = true;
        for (unsigned i = 0; i < 4 && same; ++i) {
          uint32_t entry = 0;
          same = facts_.read_data(w.table_address + i * t.width, &entry, t.width) &&
                 entry == t.first[i];
        }
        if (same)
          add(t.algorithm);
      }
    }
    if (traits.trip_count == 256u && swaps_bytes())
      add("rc4");
    std::sort(found.begin(), found.end());
    return found;
  }

  void find_tags(const std::vector<ExitTest> &tests, LoopTraits &traits) const {
    bool xor_found = false;
    each_op([&](const Operation &o, Site site) {
      if (!xor_found && o.kind == Kind::exclusive_or && !same_operand(o.dst, o.src))
        xor_found = stored_or_carried(site);
    });
    if (xor_found)
      traits.tags.push_back("xor");
    if (copies())
      traits.tags.push_back("copy");
    if (scans(tests))
      traits.tags.push_back("scan");
    if (std::any_of(traits.walks.begin(), traits.walks.end(),
                    [](const MemoryWalk &w) { return w.table; }))
      traits.tags.push_back("table");
    bool fans_out = false;
    traits.flattening = flattening(&fans_out);
    if (fans_out && traits.flattening >= dispatcher_threshold)
      traits.tags.push_back("dispatcher");
    for (const std::string &name : crypto_names(traits))
      traits.tags.push_back("crypto:" + name);
  }

  const LoopTraitsFinder &finder_;
  const InstructionFacts &facts_;
  const LoopForest &forest_;
  int loop_;
  std::vector<Edge> back_;
  std::vector<Edge> exits_;
  std::vector<int> blocks_;  // ascending
  std::vector<int> latches_;
  std::array<int, 64> register_writes_{};
  // (base, disp) of each slot written, sorted after counting.
  std::vector<std::pair<RegisterId, int64_t>> slot_writes_;
  uint64_t overwritten_ = 0;
  std::vector<Step> steps_;
};

}  // namespace

std::vector<std::string> exit_phrases(const LoopTraits &traits) {
  std::vector<std::string> conditions, others;
  for (const std::string &c : traits.conditions) {
    // "unconditionally" and "through a jump table" say how, not when.
    std::vector<std::string> &list =
        c == "unconditionally" || c.rfind("through ", 0) == 0 ? others : conditions;
    if (std::find(list.begin(), list.end(), c) == list.end())
      list.push_back(c);
  }
  std::vector<std::string> phrases;
  if (!conditions.empty()) {
    std::string when = "exits when ";
    for (size_t i = 0; i < conditions.size() && i < max_phrased_conditions; ++i)
      when += (i ? " or " : "") + conditions[i];
    if (conditions.size() > max_phrased_conditions)
      when += " or ... (" + std::to_string(conditions.size()) + " conditions in all)";
    phrases.push_back(when);
  }
  for (const std::string &how : others)
    phrases.push_back("exits " + how);
  return phrases;
}

LoopTraitsFinder::LoopTraitsFinder(const LoopForest &forest,
                                   const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                                   const InstructionFacts &facts)
    : forest_(forest),
      ranges_(ranges),
      facts_(facts),
      operations_(ranges.size()),
      decoded_(ranges.size(), 0) {
  assert(ranges.size() == static_cast<size_t>(forest.block_count()) && "a range per block");
  find_dominators();
}

const std::vector<Operation> &LoopTraitsFinder::operations(int block) const {
  const size_t b = static_cast<size_t>(block);
  if (!decoded_[b]) {
    decoded_[b] = 1;
    facts_.operations(ranges_[b].first, ranges_[b].second, operations_[b]);
  }
  return operations_[b];
}

void LoopTraitsFinder::find_dominators() {
  // Cooper, Harvey and Kennedy's iteration over the reverse postorder; the
  // postorder from an explicit stack.
  const int n = forest_.block_count();
  const ChartEdges &edges = forest_.edges();
  idom_.assign(static_cast<size_t>(n), -1);
  order_.assign(static_cast<size_t>(n), -1);
  if (n == 0)
    return;
  std::vector<int> postorder;
  std::vector<char> seen(static_cast<size_t>(n), 0);
  std::vector<std::pair<int, size_t>> stack = {{0, 0}};
  seen[0] = 1;
  while (!stack.empty()) {
    auto &[block, next] = stack.back();
    const IntRange successors = edges.successors(block);
    if (next < successors.size()) {
      const int s = successors[next++];
      if (!seen[static_cast<size_t>(s)]) {
        seen[static_cast<size_t>(s)] = 1;
        stack.push_back({s, 0});
      }
      continue;
    }
    postorder.push_back(block);
    stack.pop_back();
  }
  std::vector<int> rpo(postorder.rbegin(), postorder.rend());
  for (size_t i = 0; i < rpo.size(); ++i)
    order_[static_cast<size_t>(rpo[i])] = static_cast<int>(i);
  idom_[0] = 0;
  const auto intersect = [&](int a, int b) {
    while (a != b) {
      while (order_[static_cast<size_t>(a)] > order_[static_cast<size_t>(b)])
        a = idom_[static_cast<size_t>(a)];
      while (order_[static_cast<size_t>(b)] > order_[static_cast<size_t>(a)])
        b = idom_[static_cast<size_t>(b)];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 1; i < rpo.size(); ++i) {
      const int b = rpo[i];
      int chosen = -1;
      for (const int p : edges.predecessors(b)) {
        if (order_[static_cast<size_t>(p)] < 0 || idom_[static_cast<size_t>(p)] < 0)
          continue;
        chosen = chosen < 0 ? p : intersect(p, chosen);
      }
      if (chosen != idom_[static_cast<size_t>(b)]) {
        idom_[static_cast<size_t>(b)] = chosen;
        changed = true;
      }
    }
  }
  idom_[0] = -1;
  // Intervals of a preorder walk of the dominator tree: a dominates b when
  // b's interval lies in a's.
  std::vector<std::vector<int>> children(static_cast<size_t>(n));
  for (const int b : rpo)
    if (idom_[static_cast<size_t>(b)] >= 0)
      children[static_cast<size_t>(idom_[static_cast<size_t>(b)])].push_back(b);
  enter_.assign(static_cast<size_t>(n), -1);
  leave_.assign(static_cast<size_t>(n), -1);
  int clock = 0;
  std::vector<std::pair<int, size_t>> walk = {{0, 0}};
  enter_[0] = clock++;
  while (!walk.empty()) {
    auto &[block, next] = walk.back();
    const std::vector<int> &below = children[static_cast<size_t>(block)];
    if (next < below.size()) {
      const int c = below[next++];
      enter_[static_cast<size_t>(c)] = clock++;
      walk.push_back({c, 0});
      continue;
    }
    leave_[static_cast<size_t>(block)] = clock++;
    walk.pop_back();
  }
}

bool LoopTraitsFinder::dominates(int a, int b) const {
  const size_t x = static_cast<size_t>(a), y = static_cast<size_t>(b);
  if (enter_[x] < 0 || enter_[y] < 0)
    return a == b;
  return enter_[x] <= enter_[y] && leave_[y] <= leave_[x];
}

LoopTraits LoopTraitsFinder::traits(int loop) const {
  return LoopReader(*this, loop, forest_.exit_edges(loop)).read();
}

LoopTraits LoopTraitsFinder::traits(int loop, std::vector<Edge> exits) const {
  return LoopReader(*this, loop, std::move(exits)).read();
}

}  // namespace sim::analysis
