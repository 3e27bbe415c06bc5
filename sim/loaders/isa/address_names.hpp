// How listings name addresses, whatever the instruction set: the names that
// an instruction's text puts in place of the addresses it refers to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "instruction_set.hpp"

namespace sim {

// How an instruction refers to an address: a jump's target inside a function
// is named by its block label, a call's or a read's by the function's name
// and the offset.
enum class reference_kind : uint8_t { call, jump, data };

// The name a listing gives to ea (see address_name); nothing for an address
// that only a number can name.
std::optional<std::string> reference_name(const Image &image, uint32_t ea, reference_kind kind);

// Appends to insn.text, as one comment, each address of insn.names whose name
// does not spell it out: `call puts@plt  ; 0x401030`.
void append_address_comment(Instruction &insn);

}  // namespace sim
