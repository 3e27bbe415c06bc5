// Operands and exit conditions in words, as `loops` and `show` print them.
#pragma once

#include <string>

#include "operations.hpp"

namespace sim::analysis {

// Small numbers in decimal, others in hex: `0`, `8`, `0x100`, `-0x10`.
std::string number_words(int64_t value);
// `ecx`, `0x100`, `byte [rax+rcx*4+0x10]`, `dword [table+0x8]`.
std::string operand_words(const Operand &operand, const InstructionFacts &facts);
// What holds when a conditional jump on the flags that setter left takes
// its edge under `when`: `ecx == 0x100`, `byte [rax] == 0`, `(eax & 0x1) != 0`,
// `edx == 0 after sub`; signed relations say so: `eax < 0x10 (signed)`.
std::string condition_words(const Operation &setter, Condition when,
                            const InstructionFacts &facts);

}  // namespace sim::analysis
