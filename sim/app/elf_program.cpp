/*
 * Wraps a loaded ELF image and hands out copies of its segments, functions, flows and instructions
 * as plain structs. The image stays inside Impl for the object's whole life, and each flow or
 * decode request works on it afresh; only the function list is copied once, at construction.
 */
#include "elf_program.hpp"

#include "elf_image.hpp"
#include "x86_flow.hpp"

namespace sim::app {

struct ElfProgram::Impl {
  sim::Image image;
};

// Copied in the image's order, so that an index into functions() is also the index flow() uses.
ElfProgram::ElfProgram(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  for (const sim::ImageFunction &f : impl_->image.functions)
    functions_.push_back(ElfFunction{f.name, f.aliases, f.start, f.end});
}

// Defined here because deleting impl_ needs the complete Impl.
ElfProgram::~ElfProgram() = default;

std::unique_ptr<ElfProgram> ElfProgram::load(const std::string &path, std::string &error) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->image = sim::load_elf(path);
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<ElfProgram>(new ElfProgram(std::move(impl)));
  } catch (const std::exception &e) {
    error = e.what();
    return nullptr;
  }
}

int ElfProgram::bitness() const { return impl_->image.bitness; }

std::vector<ElfSegment> ElfProgram::segments() const {
  std::vector<ElfSegment> all;
  for (const sim::Segment &s : impl_->image.segments)
    all.push_back(ElfSegment{s.name, s.start, s.size, s.bytes, s.executable});
  return all;
}

namespace {
ElfInstruction convert(const sim::Instruction &i) {
  return ElfInstruction{i.address, i.length, i.text};
}
}  // namespace

ElfFlow ElfProgram::flow(size_t index, bool no_external_blocks) const {
  ElfFlow out;
  // An index past the end gives an empty flow, not an error.
  if (index >= impl_->image.functions.size())
    return out;
  const sim::FunctionFlow flow =
      sim::analyze_function(impl_->image, impl_->image.functions[index], no_external_blocks);
  for (const sim::FlowBlock &b : flow.blocks)
    out.blocks.push_back(ElfBlock{b.start, b.end, b.successors});
  out.own_block_count = flow.own_block_count;
  for (const sim::Instruction &i : flow.instructions)
    out.instructions.push_back(convert(i));
  return out;
}

std::optional<ElfInstruction> ElfProgram::decode(uint32_t ea) const {
  const std::optional<sim::Instruction> i = sim::decode_at(impl_->image, ea);
  if (!i)
    return std::nullopt;
  return convert(*i);
}

}  // namespace sim::app
