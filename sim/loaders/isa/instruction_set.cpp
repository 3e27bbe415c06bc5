#include "instruction_set.hpp"

#include "aarch64_instruction_set.hpp"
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
  return instruction_set_of(image).flow(image, function, no_external_blocks);
}

bool is_noreturn_name(const std::string &name) { return never_returns(name); }

}  // namespace sim
