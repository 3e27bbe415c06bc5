#include "aarch64_flow.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "flow_blocks.hpp"
#include "flow_questions.hpp"
#include "noreturn_names.hpp"

namespace sim {

namespace {

// The largest table read: a compare's immediate (12 bits, shifted by 12 at
// most) bounds more than any compiler puts in one table.
constexpr uint32_t max_table_entries = 1u << 16;

// What is known of one general register's value along a path.
struct a64_value {
  uint32_t id = 0;  // equal ids, equal values
  enum kind_t : uint8_t { plain, constant, slot, entry, target } kind = plain;
  uint64_t value = 0;  // constant: the value; slot: the slot's address
  uint32_t bound = 0;  // the value is below it; 0 when unbounded
  bool soft = false;   // the bound is a mask's or a byte's, not a compare's
  a64_jump_table table;  // entry, target: where the value was read
};

class a64_facts {
 public:
  explicit a64_facts(uint32_t &next_id) {
    for (a64_value &value : registers)
      value.id = next_id++;
  }

  // The value in register reg; 31 stands for sp, whose value only serves to
  // match stack slots.
  const a64_value &at(int reg) const { return registers[static_cast<size_t>(reg)]; }

  // The facts after `insn`, which falls through or branches.
  void step(const a64_instruction &insn, uint32_t &next_id) {
    std::optional<a64_value> result = modelled(insn, next_id);
    const bool compares = insn.op == a64_op::compare_imm && insn.rn >= 0 && insn.rn < 31;
    const uint32_t compared = compares ? at(insn.rn).id : 0;
    if (insn.op == a64_op::store_slot && insn.rd >= 0 && insn.rd < 31 && insn.rn >= 0)
      remember({at(insn.rn).id, insn.imm, insn.size}, at(insn.rd));
    for (int r = 0; r < 31; ++r)
      if (insn.written & (1u << r))
        registers[static_cast<size_t>(r)] = fresh(next_id);
    if (result && insn.rd >= 0 && insn.rd < 31)
      registers[static_cast<size_t>(insn.rd)] = *result;
    if (compares)
      flags = {true, compared, static_cast<uint64_t>(insn.imm)};
    else if (insn.writes_flags)
      flags.valid = false;
    if (insn.transfer == a64_transfer::call || insn.transfer == a64_transfer::indirect_call) {
      // The procedure-call standard lets the callee clobber x0-x18 and the link register.
      for (int r = 0; r <= 18; ++r)
        registers[static_cast<size_t>(r)] = fresh(next_id);
      registers[30] = fresh(next_id);
      flags.valid = false;
      memory = {};
    }
  }

  // Narrows the facts after the conditional branch `insn` to one of its edges.
  void follow_branch(const a64_instruction &insn, bool taken) {
    if (insn.op != a64_op::bcc || !flags.valid)
      return;
    uint64_t below = 0;
    if ((insn.condition == cond_hi && !taken) || (insn.condition == cond_ls && taken))
      below = flags.limit + 1;
    else if ((insn.condition == cond_hs && !taken) || (insn.condition == cond_lo && taken))
      below = flags.limit;
    if (below == 0 || below > max_table_entries)
      return;
    const auto narrow = [&](a64_value &value) {
      if (value.id == flags.id && (value.bound == 0 || value.bound > below || value.soft)) {
        value.bound = static_cast<uint32_t>(below);
        value.soft = false;
      }
    };
    for (a64_value &value : registers)
      narrow(value);
    for (memory_fact &fact : memory)
      narrow(fact.value);
  }

 private:
  struct flags_fact {
    bool valid = false;
    uint32_t id = 0;
    uint64_t limit = 0;
  };
  // A stack slot or other location by the value of its base register, so
  // that a write to the register leaves the location unmatched: what -O0 code
  // spills and reloads (`str x8, [sp, #8]` ... `ldr x11, [sp, #8]`).
  struct memory_key {
    uint32_t base_id = 0;
    int64_t offset = 0;
    uint8_t size = 0;
    bool operator==(const memory_key &o) const {
      return base_id == o.base_id && offset == o.offset && size == o.size;
    }
  };
  struct memory_fact {
    bool used = false;
    memory_key key;
    a64_value value;
  };

  void remember(const memory_key &key, const a64_value &value) {
    for (memory_fact &fact : memory)
      if (fact.used && fact.key == key) {
        fact.value = value;
        return;
      }
    memory[memory_next] = {true, key, value};
    memory_next = (memory_next + 1) % memory.size();
  }
  const a64_value *recalled(const memory_key &key) const {
    for (const memory_fact &fact : memory)
      if (fact.used && fact.key == key)
        return &fact.value;
    return nullptr;
  }

  static a64_value fresh(uint32_t &next_id) {
    a64_value value;
    value.id = next_id++;
    return value;
  }
  static a64_value constant(uint32_t &next_id, uint64_t v) {
    a64_value value = fresh(next_id);
    value.kind = a64_value::constant;
    value.value = v;
    return value;
  }
  // A value below `bound` by its width alone (a mask, a byte).
  static a64_value bounded(uint32_t &next_id, uint32_t bound) {
    a64_value value = fresh(next_id);
    value.bound = bound;
    value.soft = true;
    return value;
  }
  bool known(int reg) const { return reg >= 0 && reg < 31 && at(reg).kind == a64_value::constant; }
  bool is_entry(int reg) const { return reg >= 0 && reg < 31 && at(reg).kind == a64_value::entry; }

  // A target computed from a table's entry: base + (entry << shift), the
  // entry extended as `extend` says when it narrows the loaded value.
  a64_value target_from(uint32_t &next_id, int base, int entry, uint8_t shift,
                        const a64_extend &extend) const {
    a64_value value = fresh(next_id);
    value.kind = a64_value::target;
    value.table = at(entry).table;
    value.table.relative = true;
    value.table.base = static_cast<uint32_t>(at(base).value);
    value.table.shift = shift;
    if (extend.bits <= value.table.size * 8u)
      value.table.is_signed = extend.is_signed;
    return value;
  }

  std::optional<a64_value> modelled(const a64_instruction &insn, uint32_t &next_id) const {
    switch (insn.op) {
      case a64_op::adr:
      case a64_op::adrp:
        if (insn.target)
          return constant(next_id, *insn.target);
        return std::nullopt;
      case a64_op::add_imm:
        if (known(insn.rn))
          return constant(next_id, at(insn.rn).value + static_cast<uint64_t>(insn.imm));
        return std::nullopt;
      case a64_op::sub_imm:
        if (known(insn.rn))
          return constant(next_id, at(insn.rn).value - static_cast<uint64_t>(insn.imm));
        return std::nullopt;
      case a64_op::move:
        if (insn.rm >= 0 && insn.rm < 31)
          return at(insn.rm);
        return std::nullopt;
      case a64_op::movz:
        return constant(next_id, static_cast<uint64_t>(insn.imm));
      case a64_op::movk:
        if (known(insn.rd)) {
          const uint64_t mask = uint64_t{0xFFFF} << insn.shift;
          return constant(next_id, (at(insn.rd).value & ~mask) |
                                       (static_cast<uint64_t>(insn.imm) << insn.shift & mask));
        }
        return std::nullopt;
      case a64_op::load_slot:
        if (known(insn.rn) && insn.size == 8) {
          a64_value value = fresh(next_id);
          value.kind = a64_value::slot;
          value.value = at(insn.rn).value + static_cast<uint64_t>(insn.imm);
          return value;
        }
        if (insn.rn < 0)
          return std::nullopt;
        if (const a64_value *stored = recalled({at(insn.rn).id, insn.imm, insn.size}))
          return *stored;
        if (insn.size == 1)
          return bounded(next_id, 256);
        return std::nullopt;
      case a64_op::and_imm: {
        if (known(insn.rn))
          return constant(next_id, at(insn.rn).value & static_cast<uint64_t>(insn.imm));
        const uint64_t mask = static_cast<uint64_t>(insn.imm);
        if (mask != 0 && (mask & (mask + 1)) == 0 && mask < max_table_entries)
          return bounded(next_id, static_cast<uint32_t>(mask + 1));
        return std::nullopt;
      }
      case a64_op::compare_imm:
        // subs of 0 into a register copies it (clang -O0's `subs w8, w8, #0`).
        if (insn.imm == 0 && insn.rn >= 0 && insn.rn < 31)
          return at(insn.rn);
        if (known(insn.rn))
          return constant(next_id, at(insn.rn).value - static_cast<uint64_t>(insn.imm));
        return std::nullopt;
      case a64_op::store_slot:
        return std::nullopt;
      case a64_op::load_indexed: {
        // An entry per index: a byte unscaled, a wider entry scaled by its size.
        const bool scaled = insn.shift == 0 ? insn.size == 1 : (1u << insn.shift) == insn.size;
        if (!known(insn.rn) || insn.rm < 0 || insn.rm >= 31 || !scaled ||
            at(insn.rn).value > 0xFFFFFFFFu)
          return std::nullopt;
        a64_value value = fresh(next_id);
        value.kind = a64_value::entry;
        value.table.table = static_cast<uint32_t>(at(insn.rn).value);
        value.table.size = insn.size;
        value.table.is_signed = insn.load_signed;
        value.table.count = at(insn.rm).bound;
        value.table.soft = at(insn.rm).soft;
        return value;
      }
      case a64_op::add_shifted:
        if (known(insn.rn) && is_entry(insn.rm))
          return target_from(next_id, insn.rn, insn.rm, insn.shift, a64_extend{});
        if (known(insn.rm) && is_entry(insn.rn) && insn.shift == 0)
          return target_from(next_id, insn.rm, insn.rn, 0, a64_extend{});
        if (known(insn.rn) && known(insn.rm))
          return constant(next_id, at(insn.rn).value + (at(insn.rm).value << insn.shift));
        return std::nullopt;
      case a64_op::add_extended:
        if (known(insn.rn) && is_entry(insn.rm))
          return target_from(next_id, insn.rn, insn.rm, insn.shift, insn.extend);
        return std::nullopt;
      case a64_op::bcc:
      case a64_op::nop:
      case a64_op::other:
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::array<a64_value, 32> registers;  // x0-x30, and sp as a base of memory
  flags_fact flags;
  std::array<memory_fact, 4> memory;
  unsigned memory_next = 0;
};

// The decoded instructions of one function by recursive descent from its
// entry, each classified along the first path that reaches it.
class a64_walk {
 public:
  a64_walk(const Image &image, const ImageFunction &function, FlowQuestions *asked)
      : image(image),
        function(function),
        asked(asked),
        decoded(std::min<size_t>(function.end - function.start, 1u << 20) / 4) {}

  void run() {
    // The further entries go first on the stack, so that the descent from the
    // start classifies what both reach.
    for (const uint32_t entry : function.entries)
      if (entry != function.start && function.contains(entry)) {
        leaders.push_back(entry);
        work.emplace_back(entry, a64_facts(next_id));
      }
    leaders.push_back(function.start);
    work.emplace_back(function.start, a64_facts(next_id));
    a64_instruction insn;
    while (!work.empty()) {
      uint32_t ea = work.back().first;
      a64_facts facts = std::move(work.back().second);
      work.pop_back();
      while (function.contains(ea) && !decoded.find(ea)) {
        if (!a64_decode(image, ea, insn))
          break;
        code_item item{ea, 4, classify(facts, insn), false,
                       static_cast<uint32_t>(targets.size()), 0};
        if (item.kind == flow_kind::indirect)
          item.unresolved = !resolve_indirect(facts, insn);
        else if ((item.kind == flow_kind::branch || item.kind == flow_kind::jump) && insn.target)
          targets.push_back(*insn.target);
        item.target_count = static_cast<uint32_t>(targets.size()) - item.first_target;
        facts.step(insn, next_id);
        decoded.insert(ea, static_cast<uint32_t>(items.size()));
        items.push_back(item);
        follow_targets(item, insn, facts);
        if (item.kind != flow_kind::next && item.kind != flow_kind::branch)
          break;
        if (item.kind == flow_kind::branch) {
          leaders.push_back(item.end());
          facts.follow_branch(insn, false);
        }
        ea = item.end();
      }
    }
  }

  const Image &image;
  const ImageFunction &function;
  FlowQuestions *const asked;  // where the image's answers that discovery may change go
  std::vector<code_item> items;   // in the order decoded
  std::vector<uint32_t> targets;  // of the items, each item's consecutive
  std::vector<uint32_t> leaders;  // may repeat

 private:
  flow_kind classify(const a64_facts &facts, const a64_instruction &insn) const {
    switch (insn.transfer) {
      case a64_transfer::next:
        return flow_kind::next;
      case a64_transfer::call:
        return insn.target && ask(image, FlowQuestion::noreturn_target, *insn.target, asked)
                   ? flow_kind::stop
                                                                        : flow_kind::next;
      case a64_transfer::indirect_call: {
        if (insn.rn < 0 || insn.rn >= 31)
          return flow_kind::next;
        const a64_value &callee = facts.at(insn.rn);
        return callee.kind == a64_value::slot && callee.value <= 0xFFFFFFFFu &&
                       is_noreturn_slot(image, static_cast<uint32_t>(callee.value))
                   ? flow_kind::stop
                   : flow_kind::next;
      }
      case a64_transfer::jump:
        return flow_kind::jump;
      case a64_transfer::indirect_jump:
        return flow_kind::indirect;
      case a64_transfer::conditional:
        return flow_kind::branch;
      case a64_transfer::stop:
        return flow_kind::stop;
    }
    return flow_kind::stop;
  }

  // Adds the table's targets of the br `insn`; false when it has none and is
  // no tail jump through an import's GOT slot either.
  bool resolve_indirect(const a64_facts &facts, const a64_instruction &insn) {
    const int reg = insn.rn;
    if (reg < 0 || reg >= 31)
      return false;
    const a64_value &value = facts.at(reg);
    if (value.kind == a64_value::slot)
      return value.value <= 0xFFFFFFFFu &&
             image.got_slots.count(static_cast<uint32_t>(value.value)) != 0;
    a64_jump_table table = value.table;
    if (value.kind == a64_value::entry && table.size == 8)
      table.relative = false;
    else if (value.kind != a64_value::target)
      return false;
    // Read past its end, a table of offsets gives targets inside instructions.
    if (table.count == 0 || (table.soft && table.relative))
      return false;
    const std::vector<uint32_t> found = a64_table_targets(image, table);
    targets.insert(targets.end(), found.begin(), found.end());
    return !found.empty();
  }

  // Queues the targets of the item just decoded that lie in the function.
  void follow_targets(const code_item &item, const a64_instruction &insn,
                      const a64_facts &facts) {
    for (uint32_t i = item.first_target; i < item.first_target + item.target_count; ++i) {
      const uint32_t target = targets[i];
      if (!function.contains(target))
        continue;
      leaders.push_back(target);
      if (decoded.find(target))
        continue;
      a64_facts there = facts;
      if (item.kind == flow_kind::branch)
        there.follow_branch(insn, true);
      work.emplace_back(target, std::move(there));
    }
  }

  uint32_t next_id = 1;
  address_index decoded;  // address -> position in items
  std::vector<std::pair<uint32_t, a64_facts>> work;
};

}  // namespace

std::vector<uint32_t> a64_table_targets(const Image &image, const a64_jump_table &table) {
  std::vector<uint32_t> found;
  const uint32_t count = std::min(table.count, max_table_entries);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bytes[8] = {};
    const uint64_t at = uint64_t{table.table} + uint64_t{i} * table.size;
    if (at > 0xFFFFFFFFu || !image.read(static_cast<uint32_t>(at), bytes, table.size))
      break;
    uint64_t entry = 0;
    for (unsigned b = 0; b < table.size; ++b)
      entry |= uint64_t{bytes[b]} << (8 * b);
    const unsigned bits = table.size * 8u;
    if (table.is_signed && bits < 64 && (entry >> (bits - 1)) & 1)
      entry |= ~uint64_t{0} << bits;
    const uint64_t target = table.relative ? table.base + (entry << table.shift) : entry;
    size_t available = 0;
    if (target > 0xFFFFFFFFu || target % 4 != 0 ||
        !image.code_at(static_cast<uint32_t>(target), &available)) {
      if (table.soft)
        break;
      continue;
    }
    if (std::find(found.begin(), found.end(), static_cast<uint32_t>(target)) == found.end())
      found.push_back(static_cast<uint32_t>(target));
  }
  return found;
}

FunctionFlow a64_analyze_function(const Image &image, const ImageFunction &function,
                                  bool no_external_blocks, FlowQuestions *asked) {
  a64_walk walk(image, function, asked);
  walk.run();
  return build_flow(walk.items, walk.targets, walk.leaders, function, no_external_blocks,
                    [&](uint32_t ea) {
                      a64_instruction insn;
                      return a64_decode(image, ea, insn) ? 4u : 0u;
                    });
}

}  // namespace sim
