#pragma once

#include "instruction_set.hpp"

namespace sim {

// x86 (i386 and x86-64, by the image's bitness) as an InstructionSet.
const InstructionSet &x86_instruction_set();

}  // namespace sim
