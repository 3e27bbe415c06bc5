// The flows that discovery kept (Image::kept_flows) against decoding afresh,
// on one thread over every function that discovery found. Prints
//   functions N kept K (P %) taken T (P %) refused R bytes B (b per function)
//   decode S s take S s (ratio)
// (kept: built for the function's final extent; refused: kept, and an answer
// changed since) and, with --check, whether each taken flow equals a fresh
// decode ("check ok" or the first function that differs).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "flow_store.hpp"
#include "instruction_set.hpp"

namespace {

bool same_flow(const sim::FunctionFlow &a, const sim::FunctionFlow &b) {
  if (a.blocks.size() != b.blocks.size() || a.own_block_count != b.own_block_count ||
      a.instructions.size() != b.instructions.size() || a.returns != b.returns ||
      a.unresolved_jumps != b.unresolved_jumps ||
      a.jumps_into_instructions != b.jumps_into_instructions || a.tail_calls != b.tail_calls)
    return false;
  for (size_t i = 0; i < a.blocks.size(); ++i)
    if (a.blocks[i].start != b.blocks[i].start || a.blocks[i].end != b.blocks[i].end ||
        a.blocks[i].successors != b.blocks[i].successors)
      return false;
  for (size_t i = 0; i < a.instructions.size(); ++i)
    if (a.instructions[i].address != b.instructions[i].address ||
        a.instructions[i].length != b.instructions[i].length)
      return false;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char **argv) {
  const bool check = argc == 3 && !std::strcmp(argv[2], "--check");
  if (argc < 2 || (argc == 3 && !check) || argc > 3) {
    std::fprintf(stderr, "usage: kept_flows ELF|PE [--check]\n");
    return 2;
  }
  try {
    sim::Image image = sim::load_binary(argv[1]);
    sim::discover_functions(image);
    const sim::FlowStore &store = *image.kept_flows;
    const sim::InstructionSet &set = sim::instruction_set_of(image);
    size_t taken = 0;
    double decode = 0, take = 0;
    for (const sim::ImageFunction &function : image.functions) {
      auto began = std::chrono::steady_clock::now();
      const sim::FunctionFlow fresh = set.flow(image, function, false);
      decode += seconds_since(began);
      began = std::chrono::steady_clock::now();
      sim::FunctionFlow kept;
      const bool took = store.take(image, function, false, kept);
      take += seconds_since(began);
      if (!took)
        continue;
      ++taken;
      if (check && !same_flow(kept, fresh)) {
        std::printf("check failed: %s at 0x%x\n", function.name.c_str(), function.start);
        return 1;
      }
    }
    const size_t n = image.functions.size();
    auto share = [n](size_t k) { return n ? 100.0 * double(k) / double(n) : 0.0; };
    std::printf("functions %zu kept %zu (%.1f %%) taken %zu (%.1f %%) refused %zu bytes %zu (%.0f b "
                "per function)\n",
                n, store.size(), share(store.size()), taken, share(taken), store.size() - taken,
                store.bytes(), store.size() ? double(store.bytes()) / double(store.size()) : 0.0);
    std::printf("decode %.3f s take %.3f s (%.1fx)\n", decode, take, take > 0 ? decode / take : 0.0);
    if (check)
      std::printf("check ok\n");
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kept_flows: %s\n", e.what());
    return 1;
  }
}
