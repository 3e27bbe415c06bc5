#pragma once
// Private to the closure's files (discovery_closure*.cpp): what one
// function's flow tells about others, read the same way by the closure's
// waves and by admission.

#include <cstdint>
#include <utility>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace sim {

// What one function's flow tells about other functions.
struct flow_leads {
  bool unresolved = false;      // an indirect jump without known targets
  uint32_t first_unresolved = 0;  // the first of them, by address
  std::vector<uint32_t> calls;  // direct call targets, not the next instruction
  // The calls to no function known when decoded: the others start nothing
  // new, since a wave only adds functions.
  std::vector<uint32_t> unknown_calls;
  std::vector<uint32_t> jumps;  // external blocks reached by a jump, not a fall-through
  std::vector<uint32_t> taken;  // code addresses taken as values
  // Only for a function whose extent is assumed: a wave of a large image
  // holds the leads of every function at once.
  std::vector<std::pair<uint32_t, uint32_t>> own_blocks;
  std::vector<uint32_t> seams;  // see routine_seams
};

// The leads of `flow`; its own blocks and seams only when `open` (its extent
// is assumed).
flow_leads leads_of(const Image &image, const FunctionFlow &flow, bool open);

// The last instruction of [start, end) in the flow's instructions.
const Instruction *last_instruction(const FunctionFlow &flow, uint32_t end);

// What decoding each function may cost, by the bytes it may hold.
std::vector<uint32_t> extents_of(const std::vector<ImageFunction> &functions);

}  // namespace sim
