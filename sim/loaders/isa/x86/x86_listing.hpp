#pragma once
// x86 listings: instructions with their Intel text, one or a range.

#include <cstdint>
#include <optional>
#include <vector>

#include "instruction_set.hpp"

namespace sim {

namespace x86 {

// The instruction at ea with its Intel text; see sim::decode_at.
std::optional<Instruction> decode_at(const Image &image, uint32_t ea);

// A linear listing of [start, end); see sim::disassemble_range.
std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end);

}  // namespace x86

}  // namespace sim
