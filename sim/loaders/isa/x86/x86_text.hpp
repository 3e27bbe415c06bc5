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

  const Image &image;
  ZydisFormatter formatter;
  ZydisFormatterFunc default_mnemonic = nullptr;
  ZydisFormatterFunc default_address = nullptr;
};

}  // namespace sim
