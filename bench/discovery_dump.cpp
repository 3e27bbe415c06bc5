// Prints the functions of an ELF or PE file, one "start end source name" line
// each (addresses in hex, the source as function_source_name gives it), after
// discovery, or with --symbols as the loader read them from the symbol table
// (and then the untyped code labels of a PE file too, as source `label`).
// The last line is "# " and discovery's figures. bench/discovery_score
// compares the two on a stripped copy and its original.
#include <cstdio>
#include <cstring>
#include <string>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "pe_image.hpp"

namespace {
std::string main_text(const sim::DiscoveryStats &stats) {
  if (!stats.main)
    return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%x", *stats.main);
  return text;
}
}  // namespace

int main(int argc, char **argv) {
  const bool symbols_only = argc == 3 && std::strcmp(argv[1], "--symbols") == 0;
  if (argc != 2 && !symbols_only) {
    std::fprintf(stderr, "usage: discovery_dump [--symbols] ELF|PE\n");
    return 2;
  }
  try {
    const std::string path = argv[argc - 1];
    sim::Image image = sim::load_binary(path);
    sim::DiscoveryStats stats;
    if (!symbols_only)
      stats = sim::discover_functions(image);
    for (const sim::ImageFunction &function : image.functions)
      std::printf("%x %x %s %s\n", function.start, function.end,
                  sim::function_source_name(function.source), function.name.c_str());
    // Untyped code labels (PE) stand apart: a score counts them neither way.
    if (symbols_only)
      for (const sim::ImageFunction &label : image.code_labels)
        std::printf("%x 0 label %s\n", label.start, label.name.c_str());
    std::printf("#");
    for (size_t i = 0; i < sim::function_source_count; ++i)
      std::printf(" %s %zu", sim::function_source_name(static_cast<sim::FunctionSource>(i)),
                  stats.found[i]);
    std::printf(
        " landing_pads %zu candidates_tried %zu candidates_refused %zu analyzed %zu "
        "analyze_seconds %.3f main %s\n",
        stats.landing_pads, stats.candidates_tried, stats.candidates_refused, stats.analyzed,
        stats.analyze_seconds, main_text(stats).c_str());
  } catch (const sim::load_error &error) {
    std::fprintf(stderr, "discovery_dump: %s\n", error.what());
    return 1;
  }
  return 0;
}
