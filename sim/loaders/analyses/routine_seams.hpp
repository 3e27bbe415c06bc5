// Where a flow that was decoded past its routine's end runs into the next
// routine: the seams that compilers leave between two routines and never
// inside one.
#pragma once

#include <cstdint>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace sim {

// The addresses in the flow's own code, ascending, where another routine
// likely starts: an address on the routines' alignment, after one filler
// instruction or more, that
//  - only falls through from a call and its filler (no jump goes there: a
//    compiler pads before a label that a jump targets, never after a call
//    that returns), the call one that never returns; or
//  - only the direct jump right before the filler goes to (a compiler
//    drops a jump to the block laid next): a tail jump to the next routine.
// Nothing for a flow without filler in it.
std::vector<uint32_t> routine_seams(const Image &image, const FunctionFlow &flow);

}  // namespace sim
