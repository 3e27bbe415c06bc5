#pragma once
// Private to sim/loaders: a decoded x86 instruction, its general registers
// and operands as the path facts and the stack facts read them.

#include <Zydis/Zydis.h>

#include <cstdint>
#include <optional>

#include "elf_image.hpp"

namespace sim {

struct decoded_instruction {
  uint32_t address = 0;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];

  uint32_t end() const { return address + insn.length; }
};

// The target of a direct jump or call; nothing for any other instruction.
std::optional<uint32_t> branch_target(const decoded_instruction &d);

constexpr int no_register = -1;

// By register, what gpr answers; computed once.
const int8_t *gpr_numbers();

// 0..15 for the general registers (rax..r15, their parts, eax..edi on i386),
// no_register for any other. Inline: the path facts ask it for every operand.
inline int gpr(ZydisRegister reg) {
  static const int8_t *const numbers = gpr_numbers();
  return reg <= ZYDIS_REGISTER_MAX_VALUE ? numbers[reg] : no_register;
}

bool is_high_byte(ZydisRegister reg);

// The register of `op` when it is a whole 32- or 64-bit general register.
inline int full_register(const ZydisDecodedOperand &op) {
  if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || op.size < 32)
    return no_register;
  return gpr(op.reg.value);
}

inline uint64_t width_mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// A memory operand's displacement, 0 when it has none.
inline uint32_t displacement(const ZydisDecodedOperand &op) {
  return op.mem.disp.has_displacement ? static_cast<uint32_t>(op.mem.disp.value) : 0;
}

// A memory operand through fs or gs: thread-local, no address of the image.
inline bool outside_flat_memory(const ZydisDecodedOperand &op) {
  return op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS;
}

bool changes_flags(const ZydisDecodedInstruction &insn);

// The registers a call may change, bit i for register i: i386's eax, ecx
// and edx; on x86-64 also r8-r11, and rsi and rdi except in the Windows
// convention, which keeps them.
uint16_t caller_saved(const Image &image);

}  // namespace sim
