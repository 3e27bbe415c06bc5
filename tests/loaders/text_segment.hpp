// The code segment of the hand-laid images that the loaders' tests build.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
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

// A .text segment's bytes at 0x1000: `size` bytes of int3 (more where a piece
// ends past them) with the pieces laid in.
struct laid_code {
  std::vector<uint8_t> code;
  explicit laid_code(std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces,
                     size_t size = 0x200)
      : code(size, 0xCC) {
    for (const auto &[at, bytes] : pieces) {
      assert(at >= 0x1000 && "a piece below the segment");
      code.resize(std::max(code.size(), at - 0x1000 + bytes.size()), 0xCC);
      std::copy(bytes.begin(), bytes.end(), code.begin() + (at - 0x1000));
    }
  }
};

// A symbol's function: a name over [start, end).
inline sim::ImageFunction symbol_at(const char *name, uint32_t start, uint32_t end) {
  sim::ImageFunction function;
  function.name = name;
  function.start = start;
  function.end = end;
  return function;
}

// An image of one .text segment of laid code, with symbols and an entry (0:
// none); the segment points into the code it holds, so it is never copied.
struct laid_image {
  laid_code laid;
  sim::Image image;

  laid_image(int bitness, uint32_t entry,
             std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces,
             std::vector<sim::ImageFunction> symbols)
      : laid(std::move(pieces)) {
    image.bitness = bitness;
    image.entry = entry;
    image.segments.push_back(text_at_0x1000(laid.code));
    image.functions = std::move(symbols);
  }
  laid_image(const laid_image &) = delete;
  laid_image &operator=(const laid_image &) = delete;
};
