/*
 * Answers questions about single decoded x86 instructions: where a direct branch goes, which
 * general register an operand names, whether flags change, and which registers a call may
 * overwrite. Register numbers follow the hardware encoding, and the bit masks use the same
 * numbers.
 */
#include "x86_registers.hpp"

#include <array>

namespace sim {

std::optional<uint32_t> branch_target(const decoded_instruction &d) {
  if (d.ops[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !d.ops[0].imm.is_relative)
    return std::nullopt;
  ZyanU64 target = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &d.ops[0], d.address, &target)))
    return std::nullopt;
  return static_cast<uint32_t>(target);
}

const int8_t *gpr_numbers() {
  // Long mode serves i386 images too: al, ah, ax and eax all widen to rax and get 0, esp gets 4.
  static const std::array<int8_t, ZYDIS_REGISTER_MAX_VALUE + 1> numbers = [] {
    std::array<int8_t, ZYDIS_REGISTER_MAX_VALUE + 1> table{};
    for (int r = 0; r <= ZYDIS_REGISTER_MAX_VALUE; ++r) {
      const ZydisRegister wide = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64,
                                                                  static_cast<ZydisRegister>(r));
      table[r] = wide >= ZYDIS_REGISTER_RAX && wide <= ZYDIS_REGISTER_R15
                     ? static_cast<int8_t>(wide - ZYDIS_REGISTER_RAX)
                     : static_cast<int8_t>(no_register);
    }
    return table;
  }();
  return numbers.data();
}

// gpr gives ah and al the same number, so this tells bits 8..15 from 0..7.
bool is_high_byte(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
         reg == ZYDIS_REGISTER_BH;
}

bool changes_flags(const ZydisDecodedInstruction &insn) {
  const ZydisAccessedFlags *f = insn.cpu_flags;
  // An undefined flag counts as changed, since its old value is lost.
  return f && (f->modified | f->set_0 | f->set_1 | f->undefined) != 0;
}

uint16_t caller_saved(const Image &image) {
  constexpr uint16_t eax_ecx_edx = 0x0007, esi_edi = 0x00c0, r8_to_r11 = 0x0f00;
  if (image.bitness == 32)
    return eax_ecx_edx;
  const bool windows = image.format == "PE";
  // Gives 0x0f07 for Windows and 0x0fc7 otherwise.
  return eax_ecx_edx | r8_to_r11 | (windows ? 0 : esi_edi);
}

}  // namespace sim
