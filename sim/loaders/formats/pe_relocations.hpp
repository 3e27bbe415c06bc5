// A PE image's base relocations, applied to a copy of its file so that the
// image can live at another base than the one it was linked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where a section's bytes are: `extent` bytes from `rva` in the image, the
// first `raw_size` of them at `raw_offset` in the file.
struct PeSection {
  uint32_t rva = 0;
  uint32_t extent = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
};

// Adds delta to every address that the relocation directory [directory_rva,
// directory_rva + directory_size) lists, in file: DIR64 (8 bytes), HIGHLOW (4),
// HIGH and LOW (the upper and lower 2 bytes of a 4-byte address); ABSOLUTE
// entries are padding. A target past its section's bytes in the file (zeros
// at run time, nothing to move) is left alone. Answers how many addresses it
// moved. Throws load_error "PATH: reason" for a directory outside the file's
// bytes, a block whose size is no block's, or an entry of a type that x86
// images do not use.
size_t apply_base_relocations(std::vector<uint8_t> &file, const std::vector<PeSection> &sections,
                              uint32_t directory_rva, uint32_t directory_size, uint64_t delta,
                              const std::string &path);

}  // namespace sim
