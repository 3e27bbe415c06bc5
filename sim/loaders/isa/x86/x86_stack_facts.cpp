#include "x86_stack_facts.hpp"

#include <algorithm>

namespace sim {

namespace {

constexpr int stack_pointer = 4, frame_pointer = 5;

// A lowering of the stack pointer this small is a call's alignment padding
// (`sub esp, 0xc; push eax; call f`); a larger one reserves a frame.
constexpr int64_t max_padding = 16;

}  // namespace

std::optional<int64_t> stack_facts::slot_of(const ZydisDecodedOperand &op) const {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE ||
      outside_flat_memory(op) || op.mem.base == ZYDIS_REGISTER_NONE)
    return std::nullopt;
  const int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
  const int base = gpr(op.mem.base);
  if (base == stack_pointer && stack_known)
    return stack_offset + disp;
  if (base == frame_pointer && frame_known)
    return frame_offset + disp;
  return std::nullopt;
}

bool stack_facts::call_keeps(int64_t offset, unsigned size) const {
  if (!stack_known || !setup.only_pushes || offset >= escaped_floor)
    return false;
  // Code that pushes its calls' arguments pushes all of them: a call
  // without pushes takes its arguments in registers, or none.
  if (!setup.pushes && !pushes_arguments)
    return false;
  return offset >= stack_offset + setup.lowered || offset + size <= stack_offset;
}

void stack_facts::step(const Image &image, const decoded_instruction &d) {
  note_escape(d);
  const int64_t before = stack_offset;
  const bool known_before = stack_known;
  move(image, d);
  frame_built = frame_built || (stack_known && stack_offset < 0);
  const bool call = d.insn.mnemonic == ZYDIS_MNEMONIC_CALL;
  // The pushes of the prologue save registers: a call right after them (a
  // PC thunk's) tells nothing of how arguments are passed.
  if (call && setup.pushes && setup.only_pushes && !in_prologue && stack_known)
    pushes_arguments = true;
  const ZydisDecodedOperand &to = d.ops[0];
  if (call || !stack_known || !known_before || stack_offset > before) {
    setup = {};
    in_prologue = in_prologue && !call && stack_offset <= before;
  } else if (stack_offset < before) {
    const bool push = d.insn.mnemonic == ZYDIS_MNEMONIC_PUSH;
    setup.lowered += before - stack_offset;
    setup.pushes = setup.pushes || push;
    setup.only_pushes = setup.only_pushes && (push || before - stack_offset < max_padding);
  } else if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && d.insn.operand_count_visible > 0 &&
             (to.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
    // A store into the frame: what is pushed from here on is the next
    // call's arguments.
    if (const std::optional<int64_t> slot = slot_of(to); slot && *slot >= stack_offset) {
      setup = {};
      in_prologue = false;
    }
  }
}

// An address of the frame left in a register or in memory: the slots at and
// above it may be written through it from here on.
void stack_facts::note_escape(const decoded_instruction &d) {
  const ZydisDecodedInstruction &insn = d.insn;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  const int to_reg = insn.operand_count_visible > 0 ? full_register(to) : no_register;
  if (insn.mnemonic == ZYDIS_MNEMONIC_LEA) {
    const int base = gpr(from.mem.base);
    if ((base != stack_pointer && base != frame_pointer) || to_reg == stack_pointer)
      return;
    if (base == frame_pointer && !frame_known)
      return;
    const std::optional<int64_t> slot = slot_of(from);
    escaped_floor = std::min(escaped_floor, slot               ? *slot
                                            : stack_known      ? stack_offset
                                                               : INT64_MIN);
    return;
  }
  // The stack and frame pointers' own bookkeeping lets no address out.
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_CMP:
    case ZYDIS_MNEMONIC_TEST:
    case ZYDIS_MNEMONIC_LEAVE:
    case ZYDIS_MNEMONIC_POP:
      return;
    case ZYDIS_MNEMONIC_MOV:
      if (to_reg == stack_pointer || to_reg == frame_pointer)
        return;  // mov ebp, esp; mov esp, ebp
      break;
    default:
      break;
  }
  for (int i = 0; i < insn.operand_count_visible; ++i) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_READ))
      continue;
    const int reg = gpr(op.reg.value);
    if (reg == stack_pointer || (reg == frame_pointer && frame_known))
      escaped_floor = std::min(escaped_floor, stack_known ? stack_offset : INT64_MIN);
  }
}

void stack_facts::move(const Image &image, const decoded_instruction &d) {
  const ZydisDecodedInstruction &insn = d.insn;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  const int64_t word = image.bitness / 8;
  const bool to_stack = insn.operand_count_visible > 0 && full_register(to) == stack_pointer;
  const bool to_frame = insn.operand_count_visible > 0 && full_register(to) == frame_pointer;
  switch (insn.mnemonic) {
    // The operand's width, not its own size: `push 0x1` pushes a whole word.
    case ZYDIS_MNEMONIC_PUSH:
      stack_offset -= insn.operand_width / 8;
      return;
    case ZYDIS_MNEMONIC_POP:
      stack_offset += insn.operand_width / 8;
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
      if (image.bitness == 32 && image.format == "PE")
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

}  // namespace sim
