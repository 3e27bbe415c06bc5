// The x86 answers to the loop analyses' questions (sim::analysis::
// InstructionFacts): each instruction of an ELF or PE image, i386 or x86-64,
// as one operation. InstructionSet::loop_operations hands it out.
#pragma once

#include <memory>

#include "elf_image.hpp"
#include "operations.hpp"

namespace sim {

// image must outlive the answer.
std::unique_ptr<analysis::InstructionFacts> x86_instruction_facts(const Image &image);

}  // namespace sim
