// The tags of a loop (loop_traits.hpp states each rule).
#include <algorithm>
#include <cassert>

#include "loop_reader.hpp"

namespace sim::analysis::reading {

namespace {

// crypto_constants() by value, each algorithm a bit.
struct KnownConstants {
  struct Entry {
    uint64_t value;
    uint32_t algorithms;
  };
  std::vector<const char *> names;  // bit i: names[i], in the table's order
  std::vector<Entry> narrow, wide;  // ascending; 32-bit values and 64-bit ones

  // Algorithms get bits in the order they first appear, so names[i] and bit i stay in step. Each
  // value goes to the list for its width, and both lists are then sorted and merged, which in()
  // relies on for its binary search.
  KnownConstants() {
    for (const CryptoConstant &c : crypto_constants()) {
      size_t bit = 0;
      // The names are compared as text, since two entries of one algorithm need not share a
      // pointer.
      while (bit < names.size() && std::string(names[bit]) != c.algorithm)
        ++bit;
      if (bit == names.size())
        names.push_back(c.algorithm);
      assert(bit < 32 && "more algorithms than bits");
      std::vector<Entry> &list = c.value > 0xffffffffu ? wide : narrow;
      list.push_back({c.value, uint32_t(1) << bit});
    }
    for (std::vector<Entry> *list : {&narrow, &wide}) {
      std::sort(list->begin(), list->end(),
                [](const Entry &a, const Entry &b) { return a.value < b.value; });
      // One entry per value, with every algorithm that has it.
      std::vector<Entry> merged;
      // Sorting has put equal values next to each other, so comparing with the last merged entry
      // is enough. A value shared by two algorithms with bits 0 and 3 ends as one entry with mask
      // 9.
      for (const Entry &e : *list) {
        if (!merged.empty() && merged.back().value == e.value)
          merged.back().algorithms |= e.algorithms;
        else
          merged.push_back(e);
      }
      *list = std::move(merged);
    }
  }

  // A 32-bit constant matches the value's low 32 bits, a 64-bit one all of
  // them; either also matches the value negated.
  uint32_t algorithms_of(int64_t value) const {
    // Negating as unsigned wraps, so the lowest int64_t has no overflow. The negation finds a
    // constant that code subtracts instead of adding: a narrow 0x80000010 is also found from
    // 0x7ffffff0, whose negation has those low 32 bits.
    const uint64_t v = static_cast<uint64_t>(value), minus = 0 - v;
    return in(narrow, v & 0xffffffffu) | in(narrow, minus & 0xffffffffu) | in(wide, v) |
           in(wide, minus);
  }

 private:
  static uint32_t in(const std::vector<Entry> &list, uint64_t v) {
    // Most values (small ones, their negations) lie outside every constant.
    if (list.empty() || v < list.front().value || v > list.back().value)
      return 0;
    const auto at = std::lower_bound(list.begin(), list.end(), v,
                                     [](const Entry &e, uint64_t x) { return e.value < x; });
    return at != list.end() && at->value == v ? at->algorithms : 0;
  }
};

const KnownConstants &known_constants() {
  // Built on the first call and shared by later ones, so the sorting and merging happen once.
  static const KnownConstants known;
  return known;
}

}  // namespace

// Decides whether an xor's result outlives the operation. A memory destination does at once, and
// so does a register outside overwritten_. Any other register needs a plain store later in the
// same block, before something else writes it; a store in another block is not seen. An xor of a
// register with itself is rejected, as its result does not depend on the data.
bool LoopReader::stored_or_carried(Site site) const {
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
    // The store is tested before the write check because an operation reads its source before its
    // own writes take effect.
    if (o.kind == Kind::move && o.dst.is_mem() && o.src.is_reg() && o.src.reg == x.dst.reg)
      return true;
    if (in_mask(o.written, x.dst.reg))
      return false;
  }
  return false;
}

// Follows values within one block at a time: loaded starts empty for each block, so a load in one
// block and a store in the next do not count. Any write to the register between the two drops it,
// which is what keeps the value unchanged.
bool LoopReader::copies() const {
  for (const int b : blocks_) {
    uint64_t loaded = 0;  // registers holding what a walked load read
    for (const Operation &o : ops(b)) {
      if (o.kind == Kind::move && o.dst.is_mem() && o.src.is_reg() && in_mask(loaded, o.src.reg) &&
          stride_of(o.dst) != 0)
        return true;
      // The bits are cleared before the load sets its own, because a load also writes its
      // destination; in the other order each load would erase itself.
      loaded &= ~o.written;
      if (o.kind == Kind::move && o.dst.is_reg() && o.src.is_mem() && stride_of(o.src) != 0)
        loaded |= uint64_t(1) << o.dst.reg;
    }
  }
  return false;
}

// An indexed operand such as [rsp+rcx] is not a slot: it can reach different places from one
// iteration to the next, as an array on the stack does.
bool LoopReader::is_stack_slot(const Operand &m) const {
  return m.is_mem() && !m.absolute && m.index == no_register && facts_.is_stack_register(m.base);
}

bool LoopReader::scans(const std::vector<ExitTest> &tests) const {
  for (const ExitTest &t : tests) {
    if (t.setter.block < 0)
      continue;
    const Operation &s = op(t.setter);
    if (s.kind != Kind::compare && s.kind != Kind::test)
      continue;
    // Testing an operand against itself compares it with zero, so test al, al counts as a compare
    // with a constant.
    const bool constant = s.src.is_imm() || same_operand(s.dst, s.src);
    if (!constant)
      continue;
    if (s.dst.is_mem() && !is_stack_slot(s.dst))
      return true;
    if (!s.dst.is_reg())
      continue;
    const std::vector<Operation> &list = ops(t.setter.block);
    // Goes back from the flag setter to the nearest write of the compared register, in the
    // setter's block only. That write decides: a load from outside the stack slots makes a scan,
    // and anything else ends the search for this exit, since older values are gone.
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

// Looks within each block for two byte loads whose values are stored crosswise. With al loaded
// from [rsi] as load 0 and cl from [rdi] as load 1, then cl stored to [rsi] and al to [rdi],
// stored_at[0] holds [rdi] and stored_at[1] holds [rsi], which is a swap.
bool LoopReader::swaps_bytes() const {
  struct Store {
    const Operand *memory;
    int load;  // the load whose value it stores
  };
  for (const int b : blocks_) {
    std::vector<const Operand *> loads;
    std::vector<Store> stores;
    // For each register, the index in loads of the byte it holds, or -1 when it holds no tracked
    // load.
    std::array<int, 64> origin;
    origin.fill(-1);
    for (const Operation &o : ops(b)) {
      if (o.kind == Kind::move && o.dst.is_mem() && o.dst.size == 1 && o.src.is_reg())
        stores.push_back({&o.dst, origin[static_cast<size_t>(o.src.reg)]});
      // The origin to pass on is read before the written registers are cleared, since a move may
      // overwrite the register it reads from. A copy between registers keeps the origin, so a swap
      // through a temporary register is still followed.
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
    // Where each load's value was stored: a swap is a load y stored where
    // a load x read and x stored where y read, from two places.
    std::vector<std::vector<const Operand *>> stored_at(loads.size());
    for (const Store &st : stores)
      if (st.load >= 0)
        stored_at[static_cast<size_t>(st.load)].push_back(st.memory);
    const auto stored = [&](const Operand &m, size_t load) {
      return std::any_of(stored_at[load].begin(), stored_at[load].end(),
                         [&](const Operand *at) { return same_operand(*at, m); });
    };
    for (size_t y = 0; y < loads.size(); ++y)
      for (const Operand *at : stored_at[y])
        for (size_t x = 0; x < loads.size(); ++x)
          if (same_operand(*loads[x], *at) && !same_operand(*loads[x], *loads[y]) &&
              stored(*loads[y], x))
            return true;
  }
  return false;
}

// Returns the share of the loop's blocks that the chosen entry dominates, and reports separately
// whether it acts as a dispatcher; the caller applies the threshold to the share. The majority
// test is strict: 5 of 9 back edges pass as 10 > 9, while 2 of 4 fail as 4 > 4. A loop without
// back edges scores 0.
double LoopReader::flattening(bool *dispatches) const {
  *dispatches = false;
  if (back_count_ == 0)
    return 0;
  // The entry that most back edges reach; of several, the one reached first.
  uint32_t most = entries_reached_.front();
  for (const uint32_t entry : entries_reached_)
    if (backs_to_entry_[entry] > backs_to_entry_[most])
      most = entry;
  const int dispatcher = entries_[most];
  const size_t dominated = static_cast<size_t>(std::count_if(
      blocks_.begin(), blocks_.end(), [&](int b) { return finder_.dominates(dispatcher, b); }));
  const double score = static_cast<double>(dominated) / static_cast<double>(blocks_.size());
  *dispatches = 2 * backs_to_entry_[most] > back_count_ && switches_on_state(dispatcher);
  return score;
}

// Needs both a switch and at least two blocks other than the dispatcher that set the state to a
// constant. A fan-out without such blocks is an ordinary switch inside a loop.
bool LoopReader::switches_on_state(int dispatcher) const {
  // The value: what the dispatcher's last compare with a constant reads,
  // or what it was loaded from in that block.
  const std::vector<Operation> &head = ops(dispatcher);
  std::optional<size_t> compare;
  for (size_t i = head.size(); i-- > 0;)
    if (head[i].kind == Kind::compare && head[i].src.is_imm()) {
      compare = i;
      break;
    }
  if (!compare)
    return false;
  Operand state = head[*compare].dst;
  // For mov eax, [rbp-4] followed by cmp eax, 5 the state becomes [rbp-4], because the other
  // blocks set the slot and not eax. If the nearest write is no load from memory, the register
  // itself stays the state.
  if (state.is_reg())
    for (size_t i = *compare; i-- > 0;) {
      if (!in_mask(head[i].written, state.reg))
        continue;
      if (head[i].kind == Kind::move && head[i].src.is_mem())
        state = head[i].src;
      break;
    }
  // The switch: a block of the dispatcher or right after it with a jump
  // table into the loop, or constants compared with the same value.
  const auto fans_out = [&](int b) {
    size_t inside = 0;
    for (const int s : forest_.edges().successors(b))
      inside += forest_.contains(loop_, s) ? 1 : 0;
    return inside >= static_cast<size_t>(dispatcher_fan_out);
  };
  bool table = fans_out(dispatcher);
  for (const int s : forest_.edges().successors(dispatcher))
    table = table || (forest_.contains(loop_, s) && fans_out(s));
  std::vector<int64_t> cases;
  // The cases are matched against the operand as compared (eax above), while the settings are
  // matched against the state's place ([rbp-4]), so both are kept.
  const Operand compared = head[*compare].dst;
  size_t set_constant = 0;
  for (const int b : blocks_) {
    bool sets = false;
    for (const Operation &o : ops(b)) {
      // Only whether there are dispatcher_fan_out cases matters.
      if (cases.size() < static_cast<size_t>(dispatcher_fan_out) && o.kind == Kind::compare &&
          o.src.is_imm() && same_operand(o.dst, compared) &&
          std::find(cases.begin(), cases.end(), o.src.value) == cases.end())
        cases.push_back(o.src.value);
      const bool constant = (o.kind == Kind::move && o.src.is_imm()) ||
                            (o.kind == Kind::exclusive_or && same_operand(o.dst, o.src));
      if (b != dispatcher && constant && same_place(o.dst, state))
        sets = true;
    }
    // Counts blocks, not writes: a block that sets the state twice adds one.
    set_constant += sets ? 1 : 0;
  }
  const bool switch_found = table || cases.size() >= static_cast<size_t>(dispatcher_fan_out);
  return switch_found && set_constant >= 2;
}

// Leaves the operand size out, so a dword and a qword access to the same address expression name
// the same place.
bool LoopReader::same_place(const Operand &a, const Operand &b) {
  if (a.is_reg() && b.is_reg())
    return a.reg == b.reg;
  return a.is_mem() && b.is_mem() && a.base == b.base && a.index == b.index &&
         a.scale == b.scale && a.value == b.value && a.absolute == b.absolute;
}

uint32_t LoopReader::crypto_in(int block) const {
  // A reference into the shared cache, so the result is kept for every loop that contains this
  // block.
  uint32_t &found = shared_.crypto_in_block[looped(block)];
  if (found != SharedReading::unknown)
    return found;
  const KnownConstants &known = known_constants();
  // Replaces the unknown marker before any bits are added; a block without constants then caches 0
  // and is not read again.
  found = 0;
  for (const Operation &o : ops(block)) {
    // Zero is skipped as an immediate. Displacements count only beyond 0xffff either way, which
    // leaves out ordinary field and frame offsets, and absolute operands are skipped because their
    // value is an address.
    if (o.has_immediate && o.immediate != 0)
      found |= known.algorithms_of(o.immediate);
    for (const Operand *m : {&o.dst, &o.src})
      if (m->is_mem() && !m->absolute && (m->value > 0xffff || m->value < -0xffff))
        found |= known.algorithms_of(m->value);
  }
  return found;
}

// Joins three sources: constants in the blocks, the first entries of tables read, and the byte
// swap test. It reads walks and trip_count, so both must be filled in before the call.
std::vector<std::string> LoopReader::crypto_names(const LoopTraits &traits) const {
  std::vector<std::string> found;
  // Constants and tables can name the same algorithm, and two walks can match one table, so
  // repeats are dropped here.
  const auto add = [&](const char *name) {
    if (std::find(found.begin(), found.end(), name) == found.end())
      found.push_back(name);
  };
  uint32_t algorithms = 0;
  for (const int b : blocks_)
    algorithms |= crypto_in(b);
  const KnownConstants &known = known_constants();
  for (size_t i = 0; i < known.names.size(); ++i)
    if (algorithms >> i & 1)
      add(known.names[i]);
  for (const MemoryWalk &w : traits.walks) {
    if (!w.table)
      continue;
    for (const CryptoTable &t : crypto_tables()) {
      if (t.width != w.width)
        continue;
      bool same = true;
      for (unsigned i = 0; i < 4 && same; ++i) {
        // Zeroed for each entry because a table of bytes or words fills only part of it. A failed
        // read counts as a mismatch and ends the comparison.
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

// Expects traits.walks and traits.trip_count to be set already, as the table and crypto tags
// depend on them. The order of the steps is the order of the tags.
void LoopReader::find_tags(const std::vector<ExitTest> &tests, LoopTraits &traits) const {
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
  bool dispatches = false;
  // The score is stored even when no dispatcher tag follows.
  traits.flattening = flattening(&dispatches);
  if (dispatches && traits.flattening >= dispatcher_threshold)
    traits.tags.push_back("dispatcher");
  for (const std::string &name : crypto_names(traits))
    traits.tags.push_back("crypto:" + name);
}

}  // namespace sim::analysis::reading
