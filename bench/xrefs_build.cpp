// Times the cross references of an ELF or PE file as vantro-sim builds them
// (after function discovery): "functions N targets T references R build S s".
#include <chrono>
#include <cstdio>
#include <string>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "pe_image.hpp"
#include "xrefs.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xrefs_build ELF|PE\n");
    return 2;
  }
  try {
    const std::string path = argv[1];
    sim::Image image = sim::load_binary(path);
    sim::discover_functions(image);
    const auto start = std::chrono::steady_clock::now();
    const sim::CrossReferences xrefs = sim::CrossReferences::build(image);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("functions %zu targets %zu references %zu build %.3f s\n", image.functions.size(),
                xrefs.target_count(), xrefs.reference_count(), took.count());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "xrefs_build: %s\n", e.what());
    return 1;
  }
}
