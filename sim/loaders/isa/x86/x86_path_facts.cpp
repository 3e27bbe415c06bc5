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

std::optional<uint32_t> branch_target(const decoded_instruction &d) {
  if (d.ops[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !d.ops[0].imm.is_relative)
    return std::nullopt;
  ZyanU64 target = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &d.ops[0], d.address, &target)))
    return std::nullopt;
  return static_cast<uint32_t>(target);
}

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
  for (memory_fact &m : memory)
    if (m.used && m.key == *key)
      return &m;
  return nullptr;
}

path_facts::memory_fact &path_facts::remember(const memory_key &key) {
  memory_fact *m = memory_at(key);
  if (!m) {
    m = &memory[memory_next];
    memory_next = (memory_next + 1) % memory.size();
  }
  m->used = true;
  m->key = key;
  return *m;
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
// sparse switch): the value is below the largest number in the index's range,
// plus one. Nothing for any other read.
std::optional<uint32_t> path_facts::index_byte_bound(const path_context &context,
                                                     const ZydisDecodedOperand &op) const {
  if (op.size != 8 || op.mem.scale > 1 || outside_flat_memory(op) ||
      op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP)
    return std::nullopt;
  // `[index + cases]` is encoded with the index as the base register.
  const bool base_only = op.mem.index == ZYDIS_REGISTER_NONE;
  const int index = gpr(base_only ? op.mem.base : op.mem.index);
  if (index == no_register)
    return std::nullopt;
  const value_fact &i = registers[index];
  if (!i.bound || i.soft_bound || i.bound > max_table_entries)
    return std::nullopt;
  uint32_t address = displacement(op);
  if (!base_only && op.mem.base != ZYDIS_REGISTER_NONE) {
    const int base = gpr(op.mem.base);
    if (base == no_register || !registers[base].has_constant)
      return std::nullopt;
    address += registers[base].constant;
  }
  std::vector<uint8_t> cases(i.bound);
  if (!context.image.read(address, cases.data(), cases.size()))
    return std::nullopt;
  return *std::max_element(cases.begin(), cases.end()) + 1u;
}

// An entry of an indexed read added to a base: a table of offsets from that
// base, which is the table's own address (`lea rsi, [table]; movsxd rax,
// [rsi+rax*4]; add rax, rsi`), a label elsewhere (GCC's computed goto:
// `&&label - &&base`) or, on i386, the GOT base (label@GOTOFF). Nothing when
// neither value is such an entry, or the base is not known.
std::optional<path_facts::load_fact> path_facts::relative_sum(const path_context &context,
                                                              const value_fact &a,
                                                              const value_fact &b) const {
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
    sum.base = *base_value;
    return sum;
  }
  return std::nullopt;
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
    case ZYDIS_MNEMONIC_LEA: {
      value_fact v = fresh(context);
      if (const std::optional<uint32_t> address = address_of(d, from)) {
        v.has_constant = true;
        v.constant = *address;
      } else if (gpr(from.mem.base) != no_register && gpr(from.mem.index) != no_register &&
                 from.mem.scale == 1 && displacement(from) == 0) {
        // lea reg, [base + entry]: the sum of an add, as GCC writes it too.
        if (const std::optional<load_fact> sum = relative_sum(
                context, registers[gpr(from.mem.base)], registers[gpr(from.mem.index)]))
          v.load = *sum;
      }
      return v;
    }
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
        v.has_constant = old.has_constant;
        v.constant = old.constant - down;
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
        // add base, [base + index*4 + table - base] (i386 PIC)
        const int index = gpr(from.mem.index);
        if (gpr(from.mem.base) != destination || index == no_register || from.mem.scale != 4 ||
            from.size != 32 || outside_flat_memory(from) ||
            (!old.has_constant && context.image.bitness != 32))
          return v;
        load_fact &l = v.load;
        l.kind = load_fact::relative_entry;
        l.entry_size = 4;
        l.base = old.has_constant ? old.constant : context.got_base;
        l.address = l.base + displacement(from);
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
      for (const auto &[index, base] : {std::pair{&old, &other}, std::pair{&other, &old}})
        if (index->stride && index->bound && base->has_constant) {
          v.load.kind = load_fact::strided;
          v.load.address = base->constant;
          v.load.entry_size = static_cast<uint8_t>(index->stride);
          v.load.index_bound = index->bound;
          v.load.base_known = true;
          return v;
        }
      if (old.has_constant && other.has_constant) {
        v.has_constant = true;
        v.constant = old.constant + other.constant;
      }
      return v;
    }
    case ZYDIS_MNEMONIC_SHL: {
      const value_fact &old = registers[destination];
      value_fact v = fresh(context);
      if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && old.bound && !old.soft_bound &&
          !old.has_constant && from.imm.value.u < 8) {
        const uint32_t stride = (old.stride ? old.stride : 1u) << from.imm.value.u;
        if (stride <= max_stride) {
          v.bound = old.bound;
          v.stride = stride;
        }
      }
      return v;
    }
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

void path_facts::track_stack(const path_context &context, const decoded_instruction &d) {
  constexpr int stack_pointer = 4, frame_pointer = 5;
  const ZydisDecodedInstruction &insn = d.insn;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  const int64_t word = context.image.bitness / 8;
  const bool to_stack = insn.operand_count_visible > 0 && full_register(to) == stack_pointer;
  const bool to_frame = insn.operand_count_visible > 0 && full_register(to) == frame_pointer;
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
      stack_offset -= to.size / 8;
      return;
    case ZYDIS_MNEMONIC_POP:
      stack_offset += to.size / 8;
      if (to_frame)
        frame_known = false;
      else if (to_stack)
        stack_known = false;
      return;
    case ZYDIS_MNEMONIC_LEAVE:
      stack_known = frame_known;
      stack_offset = frame_offset + word;
      frame_known = false;
      return;
    case ZYDIS_MNEMONIC_CALL:
      // A callee that pops its arguments (stdcall, Windows' i386 imports)
      // moves the stack by an amount that the call does not show.
      if (context.image.bitness == 32 && context.image.format == "PE")
        stack_known = false;
      return;
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
      if (to_stack && from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        const int64_t step = static_cast<int64_t>(from.imm.value.s);
        stack_offset += insn.mnemonic == ZYDIS_MNEMONIC_ADD ? step : -step;
        return;
      }
      break;
    case ZYDIS_MNEMONIC_MOV:
      if (to_frame && full_register(from) == stack_pointer) {
        frame_known = stack_known;
        frame_offset = stack_offset;
        return;
      }
      if (to_stack && full_register(from) == frame_pointer) {
        stack_known = frame_known;
        stack_offset = frame_offset;
        return;
      }
      break;
    case ZYDIS_MNEMONIC_LEA:
      if (to_stack && gpr(from.mem.base) == frame_pointer && from.mem.index == ZYDIS_REGISTER_NONE) {
        stack_known = frame_known;
        stack_offset = frame_offset + static_cast<int32_t>(displacement(from));
        return;
      }
      break;
    default:
      break;
  }
  for (int i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
      continue;
    // Instructions that move the stack implicitly (push and pop aside) are
    // not modelled: the offset is lost.
    if (gpr(op.reg.value) == stack_pointer)
      stack_known = false;
    else if (gpr(op.reg.value) == frame_pointer)
      frame_known = false;
  }
}

void path_facts::step(path_context &context, const decoded_instruction &d) {
  track_stack(context, d);
  frame_built = frame_built || (stack_known && stack_offset < 0);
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
      // stores through other pointers are taken not to alias it.
      const std::optional<memory_key> key = key_of(d, op);
      const int stored = insn.mnemonic == ZYDIS_MNEMONIC_MOV ? full_register(from) : no_register;
      if (key && stored != no_register && op.size == from.size) {
        const value_fact value = registers[stored];
        remember(*key).value = value;
      } else if (memory_fact *m = memory_at(key)) {
        m->used = false;
      }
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
  for (value_fact &r : registers)
    apply(r);
  for (memory_fact &m : memory)
    if (m.used)
      apply(m.value);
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
