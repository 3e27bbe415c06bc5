#pragma once
// Private to sim/loaders: Zydis decoding an image's x86 code at an address.

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "elf_image.hpp"
#include "x86_registers.hpp"

namespace sim {

class x86_decoder {
 public:
  // Code near `hint` is read without a segment lookup per instruction.
  x86_decoder(const Image &image, uint32_t hint) : image(image) {
    if (image.bitness == 64)
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    near_code = image.code_at(hint, &near_size);
    near_start = hint;
  }

  // The instruction at ea in out; false where no instruction decodes (no code
  // there, or bytes that are none). The operands past the instruction's own
  // are zero up to the third: readers take the first three by position.
  bool decode(uint32_t ea, decoded_instruction &out) const {
    size_t available = 0;
    const uint8_t *code = nullptr;
    if (near_code && ea - near_start < near_size) {
      code = near_code + (ea - near_start);
      available = near_size - (ea - near_start);
    } else {
      code = image.code_at(ea, &available);
    }
    if (!code)
      return false;
    // An instruction may not run past the segment or wrap the address space.
    available = std::min<size_t>(available, 0xFFFFFFFFu - ea);
    out.address = ea;
    // In two steps rather than in full: the full decode clears all ten
    // operands first, for instructions that mostly have two or three.
    ZydisDecoderContext context;
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeInstruction(&decoder, &context, code, available, &out.insn)) ||
        !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder, &context, &out.insn, out.ops,
                                                 out.insn.operand_count)))
      return false;
    clear_operands_past(out, out.insn.operand_count);
    return true;
  }

  // Zeroes out.ops from `count` up to the third.
  static void clear_operands_past(decoded_instruction &out, unsigned count) {
    for (unsigned i = count; i < positional_operands; ++i)
      out.ops[i] = ZydisDecodedOperand{};
  }
  // How many operands readers take by position (ops[0] to ops[2]).
  static constexpr unsigned positional_operands = 3;

 private:
  const Image &image;
  ZydisDecoder decoder;
  const uint8_t *near_code = nullptr;
  size_t near_size = 0;
  uint32_t near_start = 0;
};

// Instructions kept once decoded, each by a number of the caller's (its
// position in a walk's items): a later path that steps through the same code
// reads them back instead of decoding them again. Each keeps only the
// operands it has.
class decoded_instructions {
 public:
  // The instruction numbered n, at ea, in out: decoded by x86 the first time
  // it is asked for, read back after; false where none decodes.
  bool get(const x86_decoder &x86, uint32_t n, uint32_t ea, decoded_instruction &out) {
    if (n < position.size() && position[n] != 0) {
      const uint32_t at = position[n] - 1;
      out.address = addresses[at];
      out.insn = instructions[at];
      const auto first = operands.begin() + first_operand[at];
      std::copy(first, first + out.insn.operand_count, out.ops);
      // As the decoder leaves them.
      x86_decoder::clear_operands_past(out, out.insn.operand_count);
      return true;
    }
    if (!x86.decode(ea, out))
      return false;
    if (n >= position.size())
      position.resize(n + 1, 0);
    position[n] = static_cast<uint32_t>(addresses.size() + 1);
    addresses.push_back(ea);
    instructions.push_back(out.insn);
    first_operand.push_back(static_cast<uint32_t>(operands.size()));
    operands.insert(operands.end(), out.ops, out.ops + out.insn.operand_count);
    return true;
  }

 private:
  std::vector<uint32_t> position;  // by number: 1 + where it is kept, 0 when not yet
  std::vector<uint32_t> addresses;
  std::vector<ZydisDecodedInstruction> instructions;
  std::vector<uint32_t> first_operand;  // into operands
  std::vector<ZydisDecodedOperand> operands;
};

}  // namespace sim
