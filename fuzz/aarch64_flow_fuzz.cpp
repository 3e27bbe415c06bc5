// Builds the AArch64 flow of arbitrary bytes as one function's code (the same
// bytes also readable as data, where jump tables and GOT slots would be), and
// lists them: every successor names a block, every own block lies in the
// function, and nothing crashes or runs unbounded.
#include <cstddef>
#include <cstdint>

#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace {

constexpr uint32_t code_start = 0x1000;
constexpr uint32_t data_start = 0x100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 16))
    return 0;
  sim::Image image;
  image.path = "fuzz";
  image.format = "ELF";
  image.machine = sim::Machine::aarch64;
  image.bitness = 64;
  sim::Segment text;
  text.name = ".text";
  text.start = code_start;
  text.size = text.stored = static_cast<uint32_t>(size);
  text.data = data;
  text.executable = true;
  sim::Segment rodata = text;
  rodata.name = ".rodata";
  rodata.start = data_start;
  rodata.executable = false;
  image.segments = {text, rodata};
  // A slot that names an import and one that never returns, for br and blr.
  image.got_slots.emplace(data_start, "puts");
  image.got_slots.emplace(data_start + 8, "abort");

  sim::ImageFunction function;
  function.name = "f";
  function.start = code_start;
  function.end = code_start + static_cast<uint32_t>(size);
  image.functions.push_back(function);

  for (bool no_external : {false, true}) {
    const sim::FunctionFlow flow = sim::analyze_function(image, function, no_external);
    const int count = static_cast<int>(flow.blocks.size());
    if (flow.own_block_count > count)
      __builtin_trap();
    for (int b = 0; b < count; ++b) {
      const sim::FlowBlock &block = flow.blocks[b];
      if (b < flow.own_block_count && (!function.contains(block.start) || block.end <= block.start))
        __builtin_trap();
      for (int successor : block.successors)
        if (successor < 0 || successor >= count)
          __builtin_trap();
    }
  }
  sim::disassemble_range(image, function.start, function.end);
  return 0;
}
