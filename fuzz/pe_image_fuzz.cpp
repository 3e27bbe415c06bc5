// Loads arbitrary bytes as a PE image and builds the flow of its functions: a
// hostile file may be refused with load_error, never crash.
#include <cstddef>
#include <cstdint>

#include "pe_image.hpp"
#include "instruction_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Image image;
  try {
    image = sim::load_pe_bytes("fuzz", data, size);
  } catch (const sim::load_error &) {
    return 0;
  }
  // Every thunk is code the file holds, named after its slot.
  for (const auto &[stub, name] : image.plt_entries) {
    size_t available = 0;
    if (name.empty() || !image.code_at(stub, &available) || available < 6)
      __builtin_trap();
  }
  // Bounded work per input: a forged symbol table or export directory may list
  // many functions.
  size_t analysed = 0;
  for (const sim::ImageFunction &function : image.functions) {
    if (++analysed > 64)
      break;
    if (function.start >= function.end)
      __builtin_trap();
    const sim::FunctionFlow flow = sim::analyze_function(image, function, analysed % 2 == 0);
    for (const sim::FlowBlock &block : flow.blocks)
      for (int successor : block.successors)
        if (successor < 0 || successor >= static_cast<int>(flow.blocks.size()))
          __builtin_trap();
  }
  return 0;
}
