// Loads arbitrary bytes as an ELF image and builds the flow of every function:
// a hostile file may be refused with load_error, never crash.
#include <cstddef>
#include <cstdint>

#include "elf_image.hpp"
#include "instruction_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Image image;
  try {
    image = sim::load_elf_bytes("fuzz", data, size);
  } catch (const sim::load_error &) {
    return 0;
  }
  // Bounded work per input: a forged symbol table may list many functions.
  size_t analysed = 0;
  for (const sim::ImageFunction &function : image.functions) {
    if (++analysed > 256)
      break;
    const sim::FunctionFlow flow = sim::analyze_function(image, function, analysed % 2 == 0);
    for (const sim::FlowBlock &block : flow.blocks)
      for (int successor : block.successors)
        if (successor < 0 || successor >= static_cast<int>(flow.blocks.size()))
          __builtin_trap();
  }
  if (!image.functions.empty())
    sim::disassemble_range(image, image.functions.front().start, image.functions.front().end);
  return 0;
}
