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

// The address an immediate operand holds when it is the start of a function
// of image (`mov rdi, 0x401260` where main starts): a code address taken, as
// a name and a cross reference. Branch targets are not immediates here.
std::optional<uint32_t> code_immediate(const Image &image, const decoded_instruction &d,
                                       const ZydisDecodedOperand &op);

}  // namespace sim
