#pragma once

#include "instruction_set.hpp"

namespace sim {

// 64-bit ARM as an InstructionSet.
const InstructionSet &aarch64_instruction_set();

}  // namespace sim
