/*
 * Reduces one function's decoded flow to the addresses that may start other functions: call
 * targets, code addresses taken as values, and outside blocks reached by a jump. One pass over the
 * instructions gathers the first two and the ends needed to sort out the third.
 */
#include "closure_leads.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "routine_seams.hpp"

namespace sim {

flow_leads leads_of(const Image &image, const FunctionFlow &flow, bool open) {
  const InstructionSet &set = instruction_set_of(image);
  flow_leads leads;
  leads.unresolved = !flow.unresolved_jumps.empty();
  if (leads.unresolved)
    leads.first_unresolved = flow.unresolved_jumps.front();
  std::vector<uint32_t> fall_through_ends;
  for (const Instruction &instruction : flow.instructions) {
    const Transfer transfer = set.transfer(image, instruction);
    if (transfer.call)
      leads.calls.push_back(*transfer.call);
    else if (const std::optional<uint32_t> value = set.taken_code_address(image, instruction))
      leads.taken.push_back(*value);
    if (!transfer.jump)
      fall_through_ends.push_back(instruction.end());
  }
  for (const uint32_t value : set.based_code_addresses(image, flow))
    leads.taken.push_back(value);
  std::sort(fall_through_ends.begin(), fall_through_ends.end());
  for (size_t b = flow.own_block_count; b < flow.blocks.size(); ++b) {
    const uint32_t target = flow.blocks[b].start;
    // An outside block that starts where a non-jumping instruction ends counts as fall-through:
    // with a 4-byte one at 0x100, a block at 0x104 is left out and one at 0x180 is kept.
    if (!std::binary_search(fall_through_ends.begin(), fall_through_ends.end(), target))
      leads.jumps.push_back(target);
  }
  if (open) {
    for (int b = 0; b < flow.own_block_count; ++b)
      leads.own_blocks.emplace_back(flow.blocks[b].start, flow.blocks[b].end);
    leads.seams = routine_seams(image, flow);
  }
  return leads;
}

const Instruction *last_instruction(const FunctionFlow &flow, uint32_t end) {
  // Finds the first instruction at or past `end` and steps back one, so the instructions must
  // ascend by address. The result is null when none lies before `end`, and it points into `flow`,
  // which must outlive it.
  auto after = std::lower_bound(flow.instructions.begin(), flow.instructions.end(), end,
                                [](const Instruction &i, uint32_t ea) { return i.address < ea; });
  return after == flow.instructions.begin() ? nullptr : &*std::prev(after);
}

std::vector<uint32_t> extents_of(const std::vector<ImageFunction> &functions) {
  std::vector<uint32_t> extents;
  extents.reserve(functions.size());
  for (const ImageFunction &function : functions)
    extents.push_back(function.end - function.start);
  return extents;
}

}  // namespace sim
