// The code segment of the hand-laid images that the loaders' tests build.
#pragma once

#include <cstdint>
#include <vector>

#include "elf_image.hpp"

// A .text segment at 0x1000 over code, which must outlive it.
inline sim::Segment text_at_0x1000(const std::vector<uint8_t> &code) {
  sim::Segment text;
  text.name = ".text";
  text.start = 0x1000;
  text.size = text.stored = static_cast<uint32_t>(code.size());
  text.data = code.data();
  text.executable = true;
  return text;
}
