/*
 * Finds likely starts of a following routine inside a decoded flow, in two passes that share one
 * result list. The first walks the instructions for a call, filler and then code that starts no
 * block; the second walks the blocks for a jump over filler to a block with no other predecessor.
 * Both keep aligned addresses alone, and the merged list is sorted at the end.
 */
#include "routine_seams.hpp"

#include <algorithm>

namespace sim {

namespace {

// The bytes [ea, to) are filler instructions, one after another.
bool filler_spans(const Image &image, const InstructionSet &set, uint32_t ea, uint32_t to) {
  while (ea < to) {
    const size_t length = set.padding_length(image, ea);
    // Without this exit a zero length would keep the loop from advancing.
    if (length == 0)
      return false;
    ea += static_cast<uint32_t>(length);
  }
  // Filler that runs past `to` overshoots it and fails here.
  return ea == to;
}

}  // namespace

std::vector<uint32_t> routine_seams(const Image &image, const FunctionFlow &flow) {
  const InstructionSet &set = instruction_set_of(image);
  const uint32_t alignment = set.function_alignment();
  std::vector<uint32_t> seams;
  const size_t own = static_cast<size_t>(flow.own_block_count);
  std::vector<uint32_t> block_starts;
  for (size_t b = 0; b < own; ++b)
    block_starts.push_back(flow.blocks[b].start);
  std::sort(block_starts.begin(), block_starts.end());

  // After a call and its filler, inside a block: nothing jumps there.
  const std::vector<Instruction> &code = flow.instructions;
  for (size_t i = 0; i + 2 < code.size(); ++i) {
    if (set.exit_kind(image, code[i].address, nullptr) != ExitKind::call)
      continue;
    size_t next = i + 1;
    while (next < code.size() && code[next].address == code[next - 1].end() &&
           set.padding_length(image, code[next].address) != 0)
      ++next;
    if (next == i + 1 || next == code.size() || code[next].address != code[next - 1].end())
      continue;
    const uint32_t at = code[next].address;
    if (at % alignment == 0 && !std::binary_search(block_starts.begin(), block_starts.end(), at))
      seams.push_back(at);
    // The loop's increment then lands on the instruction after the filler, which may itself be a
    // call: with a call at 4 and filler at 5 and 6, i becomes 6, then 7.
    i = next - 1;
  }

  // Over filler by the one jump that goes there.
  std::vector<int> jumped_to(own, 0);
  // A negative successor turns into a huge size_t, so the bound drops it too.
  for (size_t b = 0; b < own; ++b)
    for (const int s : flow.blocks[b].successors)
      if (static_cast<size_t>(s) < own)
        ++jumped_to[static_cast<size_t>(s)];
  for (size_t b = 0; b < own; ++b) {
    const FlowBlock &block = flow.blocks[b];
    if (block.successors.size() != 1 || static_cast<size_t>(block.successors[0]) >= own)
      continue;
    const size_t s = static_cast<size_t>(block.successors[0]);
    const uint32_t target = flow.blocks[s].start;
    // Requiring target past block.end rules out backward jumps and an empty gap, which
    // filler_spans would accept.
    if (s == 0 || jumped_to[s] != 1 || target <= block.end || target % alignment != 0 ||
        !filler_spans(image, set, block.end, target))
      continue;
    // The first instruction at or after block.end; the one before it ends the block, and must be a
    // jump rather than a fall-through.
    auto last = std::lower_bound(code.begin(), code.end(), block.end,
                                 [](const Instruction &insn, uint32_t ea) { return insn.address < ea; });
    if (last != code.begin() &&
        set.exit_kind(image, std::prev(last)->address, nullptr) == ExitKind::jump)
      seams.push_back(target);
  }
  std::sort(seams.begin(), seams.end());
  seams.erase(std::unique(seams.begin(), seams.end()), seams.end());
  return seams;
}

}  // namespace sim
