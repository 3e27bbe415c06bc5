#include "x86_flow_parts.hpp"

#include <Zydis/Zydis.h>

#include <optional>

#include "noreturn_names.hpp"

namespace sim {

namespace x86 {

namespace {

// Whether the call `d` lands in a routine that never returns: a PLT stub, a
// function of the image, or a GOT slot that the call reads, its address as
// known along the path (`facts`). What the image answers of the target is
// noted in `asked`.
bool calls_noreturn(const Image &image, const path_facts &facts, const decoded_instruction &d,
                    callee_answers &callees, FlowQuestions *asked) {
  if (const std::optional<uint32_t> target = branch_target(d))
    return callees.never_returns(image, *target, asked);
  const std::optional<uint32_t> slot = facts.target_slot(d);
  return slot && is_noreturn_slot(image, *slot);
}

}  // namespace

flow_kind classify(const Image &image, const path_facts &facts, const decoded_instruction &d,
                   callee_answers &callees, FlowQuestions *asked) {
  if (returns_to_caller(d))
    return flow_kind::stop;
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
      return flow_kind::stop;
    case ZYDIS_MNEMONIC_JMP:
      if (d.ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return flow_kind::jump;
      if (d.ops[0].type == ZYDIS_OPERAND_TYPE_POINTER)
        return flow_kind::stop;  // far jump: no target within this image's model
      return flow_kind::indirect;
    case ZYDIS_MNEMONIC_CALL:
      return calls_noreturn(image, facts, d, callees, asked) ? flow_kind::stop : flow_kind::next;
    default:
      return d.insn.meta.category == ZYDIS_CATEGORY_COND_BR ? flow_kind::branch : flow_kind::next;
  }
}

walk_lease::walk_lease() {
  static thread_local walk_lists kept;
  if (kept.busy) {
    own = std::make_unique<walk_lists>();
    lists = own.get();
  } else {
    lists = &kept;
  }
  lists->busy = true;
}

walk_lease::~walk_lease() {
  lists->clear();
  constexpr size_t kept_items = 1u << 16;
  if (lists->items.capacity() > kept_items || lists->pending_facts.capacity() > 256)
    *lists = walk_lists{};
  lists->busy = false;
}

}  // namespace x86

}  // namespace sim
