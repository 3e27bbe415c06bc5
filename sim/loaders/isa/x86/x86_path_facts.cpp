#include "x86_path_facts.hpp"

#include <algorithm>

#include "x86_registers.hpp"

namespace sim {

namespace {

// Jump tables larger than this are taken for a misread bound.
constexpr uint64_t max_table_entries = 4096;
// Strides of code wider than this are taken for arithmetic, not a jump into code.
constexpr uint32_t max_stride = 128;
// A soft bound larger than this (a zero-extended word) is too weak to read by.
constexpr uint64_t max_soft_entries = 256;

// The register that a PC thunk (`mov reg, [esp]; ret`) at ea loads.
int thunk_register(const Image &image, uint32_t ea) {
  size_t available = 0;
  const uint8_t *code = image.code_at(ea, &available);
  if (!code || available < 4)
    return no_register;
  // 8b /r with a SIB byte of [esp] and no displacement: modrm 00 reg 100.
  if (code[0] != 0x8b || (code[1] & 0xc7) != 0x04 || code[2] != 0x24 || code[3] != 0xc3)
    return no_register;
  return (code[1] >> 3) & 7;
}

}  // namespace

path_facts::path_facts(path_context &context) {
  for (value_fact &r : registers)
    r = fresh(context);
}

path_facts::value_fact path_facts::fresh(path_context &context) const {
  value_fact v;
  v.id = context.next_id++;
  return v;
}

std::optional<uint32_t> path_facts::address_of(const decoded_instruction &d,
                                               const ZydisDecodedOperand &op) const {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE ||
      outside_flat_memory(op))
    return std::nullopt;
  const uint32_t disp = displacement(op);
  if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP)
    return d.end() + disp;
  if (op.mem.base == ZYDIS_REGISTER_NONE)
    return disp;
  const int base = gpr(op.mem.base);
  if (base == no_register || !registers[base].has_constant)
    return std::nullopt;
  return registers[base].constant + disp;
}

std::optional<path_facts::memory_key> path_facts::key_of(const decoded_instruction &d,
                                                         const ZydisDecodedOperand &op) const {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || outside_flat_memory(op))
    return std::nullopt;
  memory_key key;
  key.size = static_cast<uint8_t>(op.size);
  if (const std::optional<int64_t> slot = stack.slot_of(op)) {
    key.base_id = stack_slot;
    key.disp = static_cast<uint32_t>(*slot);
    return key;
  }
  key.scale = op.mem.scale;
  key.disp = displacement(op);
  if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
    if (op.mem.index != ZYDIS_REGISTER_NONE)
      return std::nullopt;
    key.disp += d.end();
    return key;
  }
  const int base = gpr(op.mem.base), index = gpr(op.mem.index);
  if ((op.mem.base != ZYDIS_REGISTER_NONE && base == no_register) ||
      (op.mem.index != ZYDIS_REGISTER_NONE && index == no_register))
    return std::nullopt;
  key.base_id = base == no_register ? 0 : registers[base].id;
  key.index_id = index == no_register ? 0 : registers[index].id;
  return key;
}

path_facts::memory_fact *path_facts::memory_at(const std::optional<memory_key> &key) {
  if (!key)
    return nullptr;
  memory_fact *begin = key->base_id == stack_slot ? slots.data() : memory.data();
  memory_fact *end = begin + (key->base_id == stack_slot ? slots.size() : memory.size());
  for (memory_fact *m = begin; m != end; ++m)
    if (m->used && m->key == *key)
      return m;
  return nullptr;
}

path_facts::memory_fact &path_facts::remember(const memory_key &key) {
  memory_fact *m = memory_at(key);
  if (!m && key.base_id == stack_slot) {
    forget_slots([&](int64_t offset, unsigned size) {
      return offset < slot_offset(key) + key.size / 8 && slot_offset(key) < offset + size;
    });
    // A free slot, else one that holds no constant (the GOT base spilled is
    // worth keeping), else the next in turn.
    for (memory_fact &free : slots)
      if (!m && !free.used)
        m = &free;
    for (memory_fact &plain : slots)
      if (!m && !plain.value.has_constant)
        m = &plain;
    if (!m) {
      m = &slots[slot_next];
      slot_next = (slot_next + 1) % slots.size();
    }
  } else if (!m) {
    m = &memory[memory_next];
    memory_next = (memory_next + 1) % memory.size();
  }
  m->used = true;
  m->key = key;
  return *m;
}

template <typename Predicate>
void path_facts::forget_slots(Predicate overwritten) {
  for (memory_fact &m : slots)
    if (m.used && overwritten(slot_offset(m.key), m.key.size / 8u))
      m.used = false;
}

// A register loaded from memory: a value compared or stored there before, a
// table entry when the read is indexed, a slot when its address is known.
path_facts::value_fact path_facts::load(path_context &context, const decoded_instruction &d,
                                        const ZydisDecodedOperand &op) {
  if (op.mem.base == ZYDIS_REGISTER_RIP && op.mem.index != ZYDIS_REGISTER_NONE)
    return fresh(context);
  const memory_fact *known = memory_at(key_of(d, op));
  value_fact v = known ? known->value : fresh(context);
  v.load = {};
  if (outside_flat_memory(op))
    return v;
  if (const std::optional<uint32_t> slot = address_of(d, op)) {
    v.load.kind = load_fact::slot;
    v.load.address = *slot;
    return v;
  }
  const int index = gpr(op.mem.index);
  if (index == no_register || op.mem.scale * 8u != op.size)
    return v;
  const int base = gpr(op.mem.base);
  if (op.mem.base != ZYDIS_REGISTER_NONE && base == no_register)
    return v;
  load_fact &l = v.load;
  l.kind = load_fact::entry;
  l.entry_size = static_cast<uint8_t>(op.size / 8);
  l.disp = displacement(op);
  l.base_id = base == no_register ? 0 : registers[base].id;
  l.base_known = base == no_register || registers[base].has_constant;
  l.address = (base == no_register ? 0 : registers[base].constant) + l.disp;
  l.index_bound = registers[index].bound;
  l.index_soft = registers[index].soft_bound;
  return v;
}

// A byte read from a table of case numbers by a bounded index (`movzx eax,
// byte ptr [ecx + cases]` before `jmp [eax*4 + table]`, as MSVC lays out a
// sparse switch; glibc's printf reads its classes of format characters as
// `movzx eax, byte ptr [ecx+eax-0x20]`, eax the table and ecx a character
// known to be from 0x20 on): the value is below the largest number in the
// index's range, plus one. Nothing for any other read.
std::optional<uint32_t> path_facts::index_byte_bound(const path_context &context,
                                                     const ZydisDecodedOperand &op) const {
  if (op.size != 8 || op.mem.scale > 1 || outside_flat_memory(op) ||
      op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP)
    return std::nullopt;
  const int base = gpr(op.mem.base), index = gpr(op.mem.index);
  if ((op.mem.base != ZYDIS_REGISTER_NONE && base == no_register) ||
      (op.mem.index != ZYDIS_REGISTER_NONE && index == no_register))
    return std::nullopt;
  // Either register may be the index, the other the table's address; a
  // single one (`[index + cases]`) is the index.
  for (const auto &[i, table] : {std::pair{index, base}, std::pair{base, index}}) {
    if (i == no_register || (table != no_register && !registers[table].has_constant))
      continue;
    const value_fact &v = registers[i];
    uint32_t first = 0, count = 0;
    if (v.bound && !v.soft_bound) {
      count = v.bound;
    } else if (const biased_fact *b = biased_bound(v.id); b && b->bits >= context.image.bitness) {
      first = 0u - static_cast<uint32_t>(b->bias);
      count = b->bound;
    }
    if (count == 0 || count > max_table_entries)
      continue;
    const uint32_t address =
        displacement(op) + first + (table == no_register ? 0 : registers[table].constant);
    std::vector<uint8_t> cases(count);
    if (!context.image.read(address, cases.data(), cases.size()))
      return std::nullopt;
    return *std::max_element(cases.begin(), cases.end()) + 1u;
  }
  return std::nullopt;
}

// A value of x plus delta, linked to x's so that a bound on it bounds x.
path_facts::value_fact path_facts::linked(path_context &context, const value_fact &x,
                                          int32_t delta) {
  value_fact v = fresh(context);
  if (x.has_constant) {
    v.has_constant = true;
    v.constant = x.constant + static_cast<uint32_t>(delta);
  } else {
    links[link_next] = {v.id, x.id, delta};
    link_next = (link_next + 1) % links.size();
  }
  return v;
}

const path_facts::biased_fact *path_facts::biased_bound(uint32_t id) const {
  for (const biased_fact &b : biased)
    if (b.bound && b.id == id)
      return &b;
  return nullptr;
}

void path_facts::add_biased(const biased_fact &fact) {
  for (biased_fact &b : biased)
    if (b.bound && b.id == fact.id) {
      b = fact;
      return;
    }
  biased[biased_next] = fact;
  biased_next = (biased_next + 1) % biased.size();
}

// A register's low byte widened (`movsx eax, bl`) when a bound on the byte
// biased (`lea eax, [ebx-0x20]; cmp al, 0x5a; jbe`) keeps it in a range that
// the widening maps to itself; nothing otherwise.
std::optional<path_facts::value_fact> path_facts::byte_widened(path_context &context,
                                                                const ZydisDecodedOperand &from,
                                                                bool sign) {
  if (from.type != ZYDIS_OPERAND_TYPE_REGISTER || from.size != 8 || is_high_byte(from.reg.value) ||
      gpr(from.reg.value) == no_register)
    return std::nullopt;
  const biased_fact *x = biased_bound(registers[gpr(from.reg.value)].id);
  if (!x || x->bits != 8)
    return std::nullopt;
  const uint32_t first = (0u - static_cast<uint32_t>(x->bias)) & 0xff;
  if (first + x->bound > (sign ? 0x80u : 0x100u))
    return std::nullopt;
  value_fact v = fresh(context);
  // The widened value is the byte, whatever the width.
  add_biased({v.id, -static_cast<int32_t>(first), x->bound, 64});
  if (first == 0)
    v.bound = x->bound;
  return v;
}

// An entry of an indexed read added to a base: a table of offsets from that
// base, which is the table's own address (`lea rsi, [table]; movsxd rax,
// [rsi+rax*4]; add rax, rsi`), a label elsewhere (GCC's computed goto:
// `&&label - &&base`) or, on i386, the GOT base (label@GOTOFF); `disp` more
// (`lea eax, [edi+eax-0x1b54f7]`: a label at that distance from the GOT
// base). Nothing when neither value is such an entry, or the base is not known.
std::optional<path_facts::load_fact> path_facts::relative_sum(const path_context &context,
                                                              const value_fact &a,
                                                              const value_fact &b,
                                                              uint32_t disp) const {
  for (const auto &[entry, base] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const load_fact &l = entry->load;
    if (l.kind != load_fact::entry || l.entry_size != 4 ||
        (l.base_id != base->id && !(l.base_known && base->has_constant)))
      continue;
    std::optional<uint32_t> base_value;
    if (base->has_constant)
      base_value = base->constant;
    else if (context.image.bitness == 32 && l.base_id == base->id)
      base_value = context.got_base;  // entries written as label@GOTOFF
    if (!base_value)
      continue;
    load_fact sum = l;
    sum.kind = load_fact::relative_entry;
    sum.address = l.base_known ? l.address : *base_value + l.disp;
    sum.base = *base_value + disp;
    return sum;
  }
  return std::nullopt;
}

// A bounded index times `factor`, as a stride of code: unbounded when the
// index is not bounded exactly or the stride grows past max_stride.
path_facts::value_fact path_facts::scaled(path_context &context, const value_fact &index,
                                          uint32_t factor) const {
  value_fact v = fresh(context);
  if (!index.bound || index.soft_bound || index.has_constant || factor == 0)
    return v;
  const uint64_t stride = uint64_t(index.stride ? index.stride : 1u) * factor;
  if (stride <= max_stride) {
    v.bound = index.bound;
    v.stride = static_cast<uint32_t>(stride);
  }
  return v;
}

// A jump into strides of code: `code` plus a stride; nothing when `index` is
// no stride.
std::optional<path_facts::load_fact> path_facts::strided_sum(uint32_t code,
                                                             const value_fact &index) const {
  if (!index.stride || !index.bound)
    return std::nullopt;
  load_fact l;
  l.kind = load_fact::strided;
  l.address = code;
  l.entry_size = static_cast<uint8_t>(index.stride);
  l.index_bound = index.bound;
  l.base_known = true;
  return l;
}

// The new value of `destination` for the instructions modelled here; nothing
// for the others, whose written registers all become unknown.
std::optional<path_facts::value_fact> path_facts::modelled_result(path_context &context,
                                                                  const decoded_instruction &d,
                                                                  int destination) {
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  if (destination == no_register || to.size < 32)
    return std::nullopt;
  const int source = full_register(from);
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVSXD:
      if (source != no_register)
        return registers[source];
      if (from.type == ZYDIS_OPERAND_TYPE_MEMORY)
        return load(context, d, from);
      if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        value_fact v = fresh(context);
        v.has_constant = true;
        v.constant = static_cast<uint32_t>(from.imm.value.u);
        return v;
      }
      return std::nullopt;
    case ZYDIS_MNEMONIC_MOVZX: {
      // A zero-extended byte indexes at most 256 entries; a bound the wider
      // value had before still holds when it is tighter.
      value_fact v = fresh(context);
      if (from.type == ZYDIS_OPERAND_TYPE_MEMORY) {
        v = load(context, d, from);
        if (const std::optional<uint32_t> cases = index_byte_bound(context, from)) {
          v.bound = *cases;
          v.soft_bound = false;
        }
      } else if (const std::optional<value_fact> widened = byte_widened(context, from, false)) {
        v = *widened;
      } else if (from.type == ZYDIS_OPERAND_TYPE_REGISTER && !is_high_byte(from.reg.value) &&
                 gpr(from.reg.value) != no_register) {
        const value_fact &wide = registers[gpr(from.reg.value)];
        if (wide.bound && !wide.soft_bound && wide.bound <= (1ull << from.size))
          v.bound = wide.bound;
        if (wide.low_bits == from.size && (!v.bound || wide.low_bound < v.bound))
          v.bound = wide.low_bound;
      }
      if (!v.bound || v.soft_bound) {
        v.bound = static_cast<uint32_t>(1ull << from.size);
        v.soft_bound = true;
      }
      v.has_constant = false;
      return v;
    }
    case ZYDIS_MNEMONIC_MOVSX:
      return byte_widened(context, from, true).value_or(fresh(context));
    case ZYDIS_MNEMONIC_LEA: {
      value_fact v = fresh(context);
      const int base = gpr(from.mem.base), index = gpr(from.mem.index);
      const bool same = base != no_register && index != no_register &&
                        registers[base].id == registers[index].id;
      if (const std::optional<uint32_t> address = address_of(d, from)) {
        v.has_constant = true;
        v.constant = *address;
      } else if (base != no_register && from.mem.index == ZYDIS_REGISTER_NONE) {
        v = linked(context, registers[base], static_cast<int32_t>(displacement(from)));
      } else if (index != no_register && (from.mem.base == ZYDIS_REGISTER_NONE || same) &&
                 displacement(from) == 0) {
        // lea reg, [i*k] or [i + i*k]: a bounded index scaled (glibc's
        // memmove computes its 96-byte strides as `lea r8d, [rcx+rcx*2]`).
        v = scaled(context, registers[index], from.mem.scale + (same ? 1u : 0u));
      } else if (base != no_register && index != no_register) {
        // lea reg, [base + entry]: the sum of an add, as GCC writes it too;
        // else a stride added to a code address.
        std::optional<load_fact> sum;
        if (from.mem.scale == 1)
          sum = relative_sum(context, registers[base], registers[index], displacement(from));
        if (!sum && registers[base].has_constant)
          sum = strided_sum(registers[base].constant + displacement(from),
                            scaled(context, registers[index], from.mem.scale));
        if (sum)
          v.load = *sum;
      }
      return v;
    }
    case ZYDIS_MNEMONIC_IMUL:
      if (d.insn.operand_count_visible == 3 && source != no_register &&
          d.ops[2].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && d.ops[2].imm.value.u < max_stride)
        return scaled(context, registers[source], static_cast<uint32_t>(d.ops[2].imm.value.u));
      return fresh(context);
    case ZYDIS_MNEMONIC_POP:
      if (pushed_return) {
        value_fact v = fresh(context);
        v.has_constant = true;
        v.constant = *pushed_return;
        return v;
      }
      return std::nullopt;
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB: {
      const value_fact &old = registers[destination];
      value_fact v = fresh(context);
      if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        const uint32_t step = static_cast<uint32_t>(from.imm.value.u);
        const uint32_t down = d.insn.mnemonic == ZYDIS_MNEMONIC_SUB ? step : 0u - step;
        v = linked(context, old, static_cast<int32_t>(0u - down));
        // A byte less a small constant still indexes the table from its start.
        if (old.soft_bound && down < old.bound) {
          v.bound = old.bound - down;
          v.soft_bound = true;
        }
        return v;
      }
      if (d.insn.mnemonic != ZYDIS_MNEMONIC_ADD)
        return v;
      if (from.type == ZYDIS_OPERAND_TYPE_MEMORY) {
        // add base, [base + index*4 + table - base] (i386 PIC), or add base,
        // [table + index*4] with both known (glibc's printf: `mov edx, ebx;
        // add edx, [esi+eax*4]`)
        const int index = gpr(from.mem.index), table = gpr(from.mem.base);
        const bool own = table == destination;
        if (index == no_register || table == no_register || from.mem.scale != 4 ||
            from.size != 32 || outside_flat_memory(from) ||
            (own && !old.has_constant && context.image.bitness != 32) ||
            (!own && !(old.has_constant && registers[table].has_constant)))
          return v;
        load_fact &l = v.load;
        l.kind = load_fact::relative_entry;
        l.entry_size = 4;
        l.base = old.has_constant ? old.constant : context.got_base;
        l.address = (own ? l.base : registers[table].constant) + displacement(from);
        l.index_bound = registers[index].bound;
        l.index_soft = registers[index].soft_bound;
        return v;
      }
      if (source == no_register)
        return v;
      if (const std::optional<load_fact> sum = relative_sum(context, old, registers[source])) {
        v.load = *sum;
        return v;
      }
      const value_fact &other = registers[source];
      // A bounded stride added to a code address: a jump into one of the strides.
      if (old.has_constant) {
        if (const std::optional<load_fact> strided = strided_sum(old.constant, other)) {
          v.load = *strided;
          return v;
        }
      }
      if (other.has_constant) {
        if (const std::optional<load_fact> strided = strided_sum(other.constant, old)) {
          v.load = *strided;
          return v;
        }
      }
      if (old.has_constant && other.has_constant) {
        v.has_constant = true;
        v.constant = old.constant + other.constant;
      }
      return v;
    }
    case ZYDIS_MNEMONIC_SHL:
      if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && from.imm.value.u < 8)
        return scaled(context, registers[destination], 1u << from.imm.value.u);
      return fresh(context);
    case ZYDIS_MNEMONIC_AND: {
      value_fact v = fresh(context);
      if (from.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return v;
      const uint64_t mask = from.imm.value.u & width_mask(to.size);
      if (mask < max_table_entries)
        v.bound = static_cast<uint32_t>(mask + 1);
      return v;
    }
    default:
      return std::nullopt;
  }
}

void path_facts::step(path_context &context, const decoded_instruction &d) {
  const ZydisDecodedInstruction &insn = d.insn;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  const int destination = insn.operand_count_visible > 0 &&
                                  to.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                  (to.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                              ? gpr(to.reg.value)
                              : no_register;
  std::optional<value_fact> result = modelled_result(context, d, destination);
  pushed_return.reset();

  if (insn.mnemonic == ZYDIS_MNEMONIC_CMP && from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
      ((to.type == ZYDIS_OPERAND_TYPE_REGISTER && gpr(to.reg.value) != no_register &&
        !is_high_byte(to.reg.value)) ||
       to.type == ZYDIS_OPERAND_TYPE_MEMORY)) {
    flags.valid = true;
    flags.limit = from.imm.value.u & width_mask(to.size);
    flags.low_bits = 0;
    flags.bits = static_cast<uint8_t>(to.size);
    const std::optional<memory_key> key = key_of(d, to);
    if (to.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      flags.id = registers[gpr(to.reg.value)].id;
      flags.low_bits = to.size < 32 ? static_cast<uint8_t>(to.size) : 0;
    } else if (memory_fact *m = memory_at(key)) {
      flags.id = m->value.id;
    } else if (key) {
      memory_fact &fact = remember(*key);
      fact.value = fresh(context);
      flags.id = fact.value.id;
    } else {
      flags.valid = false;
    }
  } else if (changes_flags(insn)) {
    flags.valid = false;
  }

  for (int i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (!(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
      continue;
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      const int reg = gpr(op.reg.value);
      if (reg != no_register && !(i == 0 && result))
        registers[reg] = fresh(context);
    } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && i < insn.operand_count_visible) {
      // A store is remembered; any other write forgets that location only:
      // stores through other pointers are taken not to alias it, unless it
      // is a slot of the frame whose address was taken.
      const std::optional<memory_key> key = key_of(d, op);
      const int stored = insn.mnemonic == ZYDIS_MNEMONIC_MOV ? full_register(from) : no_register;
      if (!key || key->base_id != stack_slot)
        forget_slots([&](int64_t offset, unsigned) { return !stack.store_keeps(offset); });
      if (key && stored != no_register && op.size == from.size) {
        const value_fact value = registers[stored];
        remember(*key).value = value;
      } else if (key && key->base_id == stack_slot) {
        const int64_t at = slot_offset(*key);
        forget_slots([&](int64_t offset, unsigned size) {
          return offset < at + op.size / 8 && at < offset + size;
        });
      } else if (memory_fact *m = memory_at(key)) {
        m->used = false;
      }
    } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && insn.mnemonic != ZYDIS_MNEMONIC_PUSH &&
               insn.mnemonic != ZYDIS_MNEMONIC_CALL) {
      // A string store (`rep stosd`) writes through a pointer, perhaps one
      // into the frame.
      forget_slots([&](int64_t offset, unsigned) { return !stack.store_keeps(offset); });
    }
  }
  if (result)
    registers[destination] = *result;

  if (insn.mnemonic == ZYDIS_MNEMONIC_CALL) {
    for (int reg = 0; reg < 16; ++reg)
      if (caller_saved(context.image, reg))
        registers[reg] = fresh(context);
    for (memory_fact &m : memory)
      m.used = false;
    forget_slots([&](int64_t offset, unsigned size) { return !stack.call_keeps(offset, size); });
    flags.valid = false;
    if (to.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && to.imm.is_relative &&
        context.image.bitness == 32) {
      const uint32_t target = d.end() + static_cast<uint32_t>(to.imm.value.u);
      if (target == d.end()) {
        pushed_return = d.end();
      } else if (const int reg = thunk_register(context.image, target); reg != no_register) {
        registers[reg] = fresh(context);
        registers[reg].has_constant = true;
        registers[reg].constant = d.end();
      }
    }
  }
  stack.step(context.image, d);
  // Below the stack pointer, a slot may be overwritten at any time.
  forget_slots([&](int64_t offset, unsigned) { return !stack.live(offset); });
}

void path_facts::narrow(uint64_t count) {
  if (count == 0 || count > 0xFFFFFFFFu)
    return;
  auto apply = [&](value_fact &v) {
    if (v.id != flags.id)
      return;
    // A value that fits in the bits compared (a zero-extended byte compared
    // as `cmp al, 0x16`) is bounded whole.
    const bool fits = v.bound && v.bound <= (1ull << flags.low_bits);
    if (flags.low_bits && !fits) {
      if (v.low_bits != flags.low_bits || count < v.low_bound)
        v.low_bound = static_cast<uint32_t>(count);
      v.low_bits = flags.low_bits;
      return;
    }
    if (!v.bound || v.soft_bound || count < v.bound)
      v.bound = static_cast<uint32_t>(count);
    v.soft_bound = false;
  };
  for_each_value(apply);
  // A bound on a value computed from another (`lea eax, [ecx-0x20]`) bounds
  // that one too, biased.
  if (count > UINT16_MAX)
    return;
  for (const link_fact &l : links)
    if (l.origin && l.id == flags.id) {
      add_biased({l.origin, l.delta, static_cast<uint16_t>(count),
                  flags.low_bits ? flags.low_bits : flags.bits});
      return;
    }
}

void path_facts::follow_branch(const decoded_instruction &d, bool taken) {
  if (!flags.valid)
    return;
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_JNBE:  // ja: the fall-through has value <= limit
      if (!taken)
        narrow(flags.limit + 1);
      break;
    case ZYDIS_MNEMONIC_JBE:
      if (taken)
        narrow(flags.limit + 1);
      break;
    case ZYDIS_MNEMONIC_JNB:  // jae: the fall-through has value < limit
      if (!taken)
        narrow(flags.limit);
      break;
    case ZYDIS_MNEMONIC_JB:
      if (taken)
        narrow(flags.limit);
      break;
    default:
      break;
  }
}

std::optional<uint32_t> path_facts::target_slot(const decoded_instruction &d) const {
  const ZydisDecodedOperand &via = d.ops[0];
  if (via.type == ZYDIS_OPERAND_TYPE_MEMORY)
    return address_of(d, via);
  const int reg = full_register(via);
  if (reg != no_register && registers[reg].load.kind == load_fact::slot)
    return registers[reg].load.address;
  return std::nullopt;
}

std::optional<uint32_t> path_facts::known_target(const decoded_instruction &d) const {
  const int reg = full_register(d.ops[0]);
  if (reg == no_register || !registers[reg].has_constant)
    return std::nullopt;
  return registers[reg].constant;
}

std::optional<jump_table> path_facts::table_read(const load_fact &load) const {
  jump_table table;
  table.address = load.address;
  table.entry_size = load.entry_size;
  table.count = load.index_bound;
  table.soft = load.index_soft;
  if (load.kind == load_fact::strided) {
    table.strided = true;
  } else if (load.kind == load_fact::relative_entry) {
    table.relative = true;
    table.base = load.base;
  } else if (load.kind != load_fact::entry || !load.base_known) {
    return std::nullopt;
  }
  return table;
}

std::optional<jump_table> path_facts::table_of(const path_context &context,
                                               const decoded_instruction &d) const {
  const unsigned pointer_size = context.image.bitness / 8;
  const ZydisDecodedOperand &via = d.ops[0];
  std::optional<jump_table> table;
  if (via.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    // jmp [table + index*4] (i386) or jmp [table + index*8] (x86-64)
    const int index = gpr(via.mem.index);
    const int base = gpr(via.mem.base);
    if (index == no_register || via.mem.scale != pointer_size || outside_flat_memory(via) ||
        (via.mem.base != ZYDIS_REGISTER_NONE &&
         (base == no_register || !registers[base].has_constant)))
      return std::nullopt;
    table = jump_table{(base == no_register ? 0 : registers[base].constant) + displacement(via),
                       pointer_size,
                       false,
                       0,
                       registers[index].bound,
                       registers[index].soft_bound};
  } else if (const int reg = full_register(via); reg != no_register) {
    table = table_read(registers[reg].load);
    if (table && !table->relative && !table->strided && table->entry_size != pointer_size)
      return std::nullopt;
  }
  if (table && (table->count > max_table_entries ||
                (table->soft && (table->relative || table->count > max_soft_entries))))
    table->count = 0;
  return table;
}

}  // namespace sim
