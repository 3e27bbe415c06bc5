// The text of an instruction as the listings show it (see Instruction::text):
// Zydis' Intel formatter with hooks that name addresses and spell condition
// codes as objdump does.
#pragma once

#include <Zydis/Zydis.h>

#include "x86_flow.hpp"
#include "x86_path_facts.hpp"

namespace sim {

class x86_formatter {
 public:
  // image names the addresses; it must outlive the formatter.
  explicit x86_formatter(const Image &image);

  // The instruction with its text and the names in it.
  Instruction format(const decoded_instruction &d) const;

 private:
  struct call_state;
  static ZyanStatus print_mnemonic(const ZydisFormatter *formatter, ZydisFormatterBuffer *buffer,
                                   ZydisFormatterContext *context);
  static ZyanStatus print_address(const ZydisFormatter *formatter, ZydisFormatterBuffer *buffer,
                                  ZydisFormatterContext *context);
  static ZyanStatus print_immediate(const ZydisFormatter *formatter, ZydisFormatterBuffer *buffer,
                                    ZydisFormatterContext *context);

  const Image &image;
  ZydisFormatter formatter;
  ZydisFormatterFunc default_mnemonic = nullptr;
  ZydisFormatterFunc default_address = nullptr;
  ZydisFormatterFunc default_immediate = nullptr;
};

// In i386 position-independent code, appends to insn's comment the address
// that a memory operand relative to the function's GOT register names
// (`lea edx, [edi-0x62440]  ; 0x1a2bc0`, or its name): the register that the
// function's first instructions set with `call __x86.get_pc_thunk.REG` and
// `add REG, IMM` to the GOT's address, for the instructions after them that
// no instruction in between (by address) writes the register before, nor a
// call when the register is eax, ecx or edx.
void append_pic_address(const Image &image, const decoded_instruction &d, Instruction &insn);

// The address an immediate operand holds when it is the start of a function
// of image (`mov rdi, 0x401260` where main starts): a code address taken, as
// a name and a cross reference. Branch targets are not immediates here.
std::optional<uint32_t> code_immediate(const Image &image, const decoded_instruction &d,
                                       const ZydisDecodedOperand &op);

}  // namespace sim
