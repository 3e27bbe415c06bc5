// How listings name addresses, whatever the instruction set: the names that
// an instruction's text puts in place of the addresses it refers to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// does not spell it out, then each of `strings`: `call puts@plt  ; 0x401030`,
// `mov edi, 0x402004  ; "hello"`.
void append_address_comment(Instruction &insn, const std::vector<std::string> &strings = {});

// The string that starts at ea, quoted as a comment shows it: `"%s %ld\n"`
// for a C string, `L"CertFindAttribute"` for UTF-16 in a PE image; nothing
// unless ea lies in a segment that is not executable and the file holds at
// least 4 printable characters there ended by a NUL. Past 60 characters the
// text ends in "...".
std::optional<std::string> string_at(const Image &image, uint32_t ea);

// The name of the function that starts at ea, for an immediate that holds a
// code address (`mov rdi, main`); nothing for any other value.
std::optional<std::string> code_address_name(const Image &image, uint32_t ea);

}  // namespace sim
