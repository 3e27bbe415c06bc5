/*
 * Follows one path of instructions and keeps what is known of the values in registers, frame slots
 * and other memory: constants, bounds and the load they came from. step applies an instruction and
 * follow_branch the outcome of a conditional jump, which turns the last comparison into a bound.
 * Values carry ids shared by their copies, so a bound learned through one copy reaches the others.
 * At an indirect jump, table_of, target_slot and known_target then read the facts to describe
 * where it goes.
 */
#include "x86_path_facts.hpp"

#include <algorithm>

#include "x86_registers.hpp"

namespace sim {

namespace {

// The register that a PC thunk (`mov reg, [esp]; ret`) at ea loads.
int thunk_register(const Image &image, uint32_t ea) {
  size_t available = 0;
  const uint8_t *code = image.code_at(ea, &available);
  // The pattern takes four bytes, so code that ends sooner cannot match and is not read past its
  // end.
  if (!code || available < 4)
    return no_register;
  // 8b /r with a SIB byte of [esp] and no displacement: modrm 00 reg 100.
  if (code[0] != 0x8b || (code[1] & 0xc7) != 0x04 || code[2] != 0x24 || code[3] != 0xc3)
    return no_register;
  // The middle three bits of modrm name the register: 8b 1c 24 c3 gives 3, which is ebx.
  return (code[1] >> 3) & 7;
}

}  // namespace

// Each register starts as an unknown value with its own id, so no two are taken to be equal.
path_facts::path_facts(path_context &context) {
  for (value_fact &r : registers)
    r = fresh(context);
}

// An id names a value, not the place that holds it. Overwriting a place gives it a new id, which
// cuts it off from comparisons and memory keys made with the old one.
path_facts::value_fact path_facts::fresh(path_context &context) const {
  value_fact v;
  v.id = context.next_id++;
  return v;
}

// The constant address of a memory operand, when it has no index and its base is rip, absent or a
// register of known constant. Sums wrap at 32 bits, so a base of 0x8050000 with displacement -0x20
// gives 0x804ffe0.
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

// Names a location by the ids of its base and index values. Once either register is overwritten,
// the same operand text yields another key and no longer matches the old fact, with no need to
// search for stale entries.
std::optional<path_facts::memory_key> path_facts::key_of(const decoded_instruction &d,
                                                         const ZydisDecodedOperand &op) const {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || outside_flat_memory(op))
    return std::nullopt;
  memory_key key;
  key.size = static_cast<uint8_t>(op.size);
  // A frame slot is keyed by its offset and size alone, so two operands that resolve to the same
  // slot match even if they use different registers.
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
  // A register that gpr cannot map must not pass for an absent one, whose id is 0, or different
  // locations would share a key.
  if ((op.mem.base != ZYDIS_REGISTER_NONE && base == no_register) ||
      (op.mem.index != ZYDIS_REGISTER_NONE && index == no_register))
    return std::nullopt;
  key.base_id = base == no_register ? 0 : registers[base].id;
  key.index_id = index == no_register ? 0 : registers[index].id;
  return key;
}

// The pointer refers to an entry in one of two fixed arrays, which a later remember may reuse for
// another location.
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

// Finds or claims the entry for key. A claimed entry still holds the value of its former occupant,
// so the caller must assign value at once, as both uses in step do.
path_facts::memory_fact &path_facts::remember(const memory_key &key) {
  memory_fact *m = memory_at(key);
  if (!m && key.base_id == stack_slot) {
    // Slots in use never overlap, so a new one first drops those it touches: a 2-byte slot at -6
    // overlaps a 4-byte one at -8, since -8 < -4 and -6 < -4.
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
      // Reached when each slot in use holds a constant, so one of them has to go.
      m = &slots[slot_next];
      slot_next = (slot_next + 1) % slots.size();
    }
  } else if (!m) {
    // Other memory is a plain ring: the next entry in turn is replaced, whatever it holds.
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
  // A remembered value keeps its id, constant and bounds, while the description of the load is
  // made anew for this operand.
  v.load = {};
  if (outside_flat_memory(op))
    return v;
  if (const std::optional<uint32_t> slot = address_of(d, op)) {
    v.load.kind = load_fact::slot;
    v.load.address = *slot;
    return v;
  }
  const int index = gpr(op.mem.index);
  // A table read scales its index by the entry size: a 32-bit load needs scale 4. Other indexed
  // loads keep their value but describe no entry.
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
  // With an unknown base, address does not locate the table, and table_read refuses a plain entry
  // for that reason.
  l.base_known = base == no_register || registers[base].has_constant;
  l.address = (base == no_register ? 0 : registers[base].constant) + l.disp;
  // The index's bound is copied now because the load may overwrite the index itself, as mov eax,
  // [eax*4+table] does.
  l.index_bound = registers[index].bound;
  l.index_soft = registers[index].soft_bound;
  return v;
}

// Order matters here. The result and the memory keys are worked out from the state before the
// instruction, then operand writes take effect, then the result is stored, then a call's effects
// are applied. The stack model advances last, because slot_of must see the frame as the operands
// did.
void path_facts::step(path_context &context, const decoded_instruction &d) {
  const ZydisDecodedInstruction &insn = d.insn;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  const int destination = insn.operand_count_visible > 0 &&
                                  to.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                  (to.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                              ? gpr(to.reg.value)
                              : no_register;
  std::optional<value_fact> result = modelled_result(context, d, destination);
  // Cleared after modelled_result, which can thus still see the address pushed by the call just
  // before.
  pushed_return.reset();

  // High bytes such as ah are left out, because a bound on them says nothing about the low bits of
  // the register's value.
  if (insn.mnemonic == ZYDIS_MNEMONIC_CMP && from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
      ((to.type == ZYDIS_OPERAND_TYPE_REGISTER && gpr(to.reg.value) != no_register &&
        !is_high_byte(to.reg.value)) ||
       to.type == ZYDIS_OPERAND_TYPE_MEMORY)) {
    flags.valid = true;
    // Immediates may be sign-extended, so the mask cuts them to the compared width: cmp al, -1
    // gives a limit of 0xFF.
    flags.limit = from.imm.value.u & width_mask(to.size);
    flags.low_bits = 0;
    flags.bits = static_cast<uint8_t>(to.size);
    const std::optional<memory_key> key = key_of(d, to);
    if (to.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      flags.id = registers[gpr(to.reg.value)].id;
      // A comparison of al or ax covers part of the register's value, and low_bits records how
      // much for narrow.
      flags.low_bits = to.size < 32 ? static_cast<uint8_t>(to.size) : 0;
    } else if (memory_fact *m = memory_at(key)) {
      flags.id = m->value.id;
    } else if (key) {
      // The location gets an id although its value is unknown. After cmp [ebp-8], 5 and a ja, a
      // later load of the slot then finds the bound.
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
      // With a modelled result, operand 0 is left alone here and assigned after the loop.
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
      // The location takes the register's value with its id, so a spill and reload keep constants
      // and bounds.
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
    // The callee may change these registers and any memory outside the frame, so both are
    // forgotten; frame slots survive as far as call_keeps allows.
    const uint16_t clobbered = caller_saved(context.image);
    for (int reg = 0; reg < 16; ++reg)
      if (clobbered >> reg & 1)
        registers[reg] = fresh(context);
    for (memory_fact &m : memory)
      m.used = false;
    forget_slots([&](int64_t offset, unsigned size) { return !stack.call_keeps(offset, size); });
    flags.valid = false;
    // On i386, position-independent code gets its own address from a call. A call to the next
    // instruction leaves it on the stack; a call to a thunk leaves it in a register, so a 5-byte
    // call at 0x1000 gives 0x1005. This must follow the clobbering above, which would erase the
    // constant.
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

uint32_t path_facts::largest_bound() const {
  uint32_t largest = 0;
  auto of_value = [&](const value_fact &v) {
    largest = std::max({largest, counted(v.bound, v.soft_bound), counted(v.low_bound, false),
                        counted(v.load.index_bound, v.load.index_soft)});
  };
  for (const value_fact &r : registers)
    of_value(r);
  for (const memory_fact &m : memory)
    of_value(m.value);
  for (const memory_fact &m : slots)
    of_value(m.value);
  for (const biased_fact &b : biased)
    largest = std::max(largest, counted(b.bound, false));
  // A comparison not yet branched on counts too, since follow_branch may still turn its limit into
  // a bound.
  if (flags.valid)
    largest = std::max(largest, compared(flags.limit));
  return largest;
}

// Records that the value last compared is one of 0 to count - 1, wherever it is held. A count of 0
// or beyond 32 bits is not recorded.
void path_facts::narrow(uint64_t count) {
  if (count == 0 || count > 0xFFFFFFFFu)
    return;
  auto apply = [&](value_fact &v) {
    if (v.id != flags.id)
      return;
    // A value that fits in the bits compared (a zero-extended byte compared
    // as `cmp al, 0x16`) is bounded whole.
    const bool fits = v.bound && v.bound <= (1ull << flags.low_bits);
    // After cmp al, 0x16 and a ja not taken, count is 0x17. If eax is otherwise unknown, just its
    // low 8 bits get that bound; if it was already below 0x100, the bound holds for the whole
    // register.
    if (flags.low_bits && !fits) {
      if (v.low_bits != flags.low_bits || count < v.low_bound)
        v.low_bound = static_cast<uint32_t>(count);
      v.low_bits = flags.low_bits;
      return;
    }
    // A firm count replaces a soft one even when larger; between firm counts the smaller stays.
    if (!v.bound || v.soft_bound || count < v.bound)
      v.bound = static_cast<uint32_t>(count);
    v.soft_bound = false;
  };
  for_each_value(apply);
  // A bound on a value computed from another (`lea eax, [ecx-0x20]`) bounds
  // that one too, biased.
  if (count > UINT16_MAX)
    return;
  // With eax set by lea eax, [ecx-0x20], a count of 0x5b for eax means that ecx-0x20 lies in 0 to
  // 0x5a. The first matching link is the one used.
  for (const link_fact &l : links)
    if (l.origin && l.id == flags.id) {
      add_biased({l.origin, l.delta, static_cast<uint16_t>(count),
                  flags.low_bits ? flags.low_bits : flags.bits});
      return;
    }
}

// Learns from the side of an unsigned branch that holds the small values: after cmp eax, 7,
// falling through ja leaves 8 values, 0 to 7. The other side gives a lower limit, for which there
// is no fact. The flags stay valid, so a second branch on the same comparison can use them.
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

// The slot may be read by the jump itself or by an earlier load into the register it jumps
// through.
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

// Describes the table behind an indirect jump, read by the jump's memory operand or loaded earlier
// into its register. On i386, jmp [edx*4+0x8060000] with edx below 8 gives 8 entries of 4 bytes at
// 0x8060000. An index without a bound still gives a table, with count 0.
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
    // Absolute targets must be as wide as a pointer; offsets and strides may have other sizes.
    if (table && !table->relative && !table->strided && table->entry_size != pointer_size)
      return std::nullopt;
  }
  // Too large a count, or a soft one on a table of offsets, is dropped as if the index had no
  // bound, and the table's address is still returned.
  if (table && (table->count > max_table_entries ||
                (table->soft && (table->relative || table->count > max_soft_entries))))
    table->count = 0;
  return table;
}

}  // namespace sim
