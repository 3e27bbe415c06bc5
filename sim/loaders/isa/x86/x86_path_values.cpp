#include "x86_path_facts.hpp"

#include <algorithm>

#include "x86_registers.hpp"

// What the instructions that path_facts models compute: copies, extensions,
// sums and scalings of the values it knows, the entries they read from tables.
namespace sim {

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

uint32_t path_facts::bound_set_by(const decoded_instruction &d) {
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_CMP:  // narrow, on either branch
      return from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE
                 ? compared(from.imm.value.u & width_mask(to.size))
                 : 0;
    case ZYDIS_MNEMONIC_AND:  // the mask, plus one
      return from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE
                 ? counted((from.imm.value.u & width_mask(to.size)) + 1, false)
                 : 0;
    case ZYDIS_MNEMONIC_MOVZX:  // a soft range, or a byte of cases
      return static_cast<uint32_t>(max_soft_entries);
    default:
      return 0;
  }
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

}  // namespace sim
