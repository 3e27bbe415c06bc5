#include "instruction_set.hpp"

#include "aarch64_instruction_set.hpp"
#include "flow_questions.hpp"
#include "flow_store.hpp"
#include "noreturn_names.hpp"
#include "x86_instruction_set.hpp"

namespace sim {

const InstructionSet &instruction_set_of(const Image &image) {
  switch (image.machine) {
    case Machine::x86:
      break;
    case Machine::aarch64:
      return aarch64_instruction_set();
  }
  return x86_instruction_set();
}

std::optional<Instruction> decode_at(const Image &image, uint32_t ea) {
  return instruction_set_of(image).decode(image, ea);
}

std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end) {
  return instruction_set_of(image).disassemble(image, start, end);
}

FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks) {
  const InstructionSet &set = instruction_set_of(image);
  FlowStore *const store = image.kept_flows.get();
  if (!store)
    return set.flow(image, function, no_external_blocks, nullptr);
  // Also while discovery fills the store: a function decoded again (the
  // noreturn search's rounds) whose answers stayed has the flow it had.
  FunctionFlow kept;
  if (store->take(image, function, no_external_blocks, kept))
    return kept;
  // The store keeps flows with their external blocks, which discovery asks for.
  if (store->frozen() || no_external_blocks)
    return set.flow(image, function, no_external_blocks, nullptr);
  FlowQuestions asked;
  FunctionFlow flow = set.flow(image, function, false, &asked);
  store->keep(function, flow, asked.take());
  return flow;
}

bool is_noreturn_name(const std::string &name) { return never_returns(name); }

}  // namespace sim
