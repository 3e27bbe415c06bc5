// Loads arbitrary bytes as an ELF or PE image (by its first bytes), completes
// its functions by discovery, builds its cross references and the loop forest
// of its first function's chart: a hostile file may be refused with
// load_error, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "loop_forest.hpp"
#include "x86_flow.hpp"
#include "xrefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Image image;
  try {
    image = sim::load_binary_file("fuzz", std::make_shared<const std::vector<uint8_t>>(data, data + size));
  } catch (const sim::load_error &) {
    return 0;
  }
  sim::discover_functions(image);
  // Ascending, one per start, none empty.
  for (size_t i = 0; i < image.functions.size(); ++i) {
    const sim::ImageFunction &function = image.functions[i];
    if (function.start >= function.end || function.name.empty() ||
        (i > 0 && image.functions[i - 1].start >= function.start))
      __builtin_trap();
  }
  const sim::CrossReferences xrefs = sim::CrossReferences::build(image);
  if (image.functions.empty())
    return 0;
  const sim::ImageFunction &first = image.functions.front();
  (void)xrefs.text(image, first.start, 4);
  const sim::FunctionFlow flow = sim::analyze_function(image, first, false);
  for (const sim::FlowBlock &block : flow.blocks)
    for (int successor : block.successors)
      if (successor < 0 || successor >= static_cast<int>(flow.blocks.size()))
        __builtin_trap();
  if (flow.blocks.empty())
    return 0;
  const sim::analysis::LoopForest forest = sim::analysis::LoopForest::of_blocks(flow.blocks);
  for (int loop = 0; loop < forest.loop_count(); ++loop)
    if (!forest.contains(loop, forest.header(loop)))
      __builtin_trap();
  return 0;
}
