// Moving a PE image to another base than the one it was linked for: which
// base, and its base relocations applied to a copy of its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class FileBytes;

// Where an image goes when the base it was linked for leaves no room for it
// below 4 GiB (a 64-bit image's usual case): the bases 32-bit linkers choose.
constexpr uint32_t DEFAULT_EXE_BASE = 0x00400000;
constexpr uint32_t DEFAULT_DLL_BASE = 0x10000000;
// Image bases are multiples of this.
constexpr uint32_t IMAGE_BASE_ALIGNMENT = 0x10000;

// The base for an image of size_of_image bytes linked at `linked`: `asked`
// when given, else `linked` when the image fits below 4 GiB there, else the
// default base for a DLL or an EXE. Throws load_error "PATH: reason" for an
// asked base that is no multiple of IMAGE_BASE_ALIGNMENT, or a base where the
// image does not fit.
uint32_t choose_pe_base(uint64_t linked, uint32_t size_of_image, bool dll,
                        const std::optional<uint32_t> &asked, const std::string &path);

// Base relocation types, the top 4 bits of an entry: the ones x86 images use.
enum BaseRelocationType : unsigned {
  RELOCATION_ABSOLUTE = 0,  // padding
  RELOCATION_HIGH = 1,      // the upper 2 bytes of a 4-byte address
  RELOCATION_LOW = 2,       // its lower 2 bytes
  RELOCATION_HIGHLOW = 3,   // a 4-byte address
  RELOCATION_DIR64 = 10,    // an 8-byte address
};

// One entry of a base relocation table: its type, and the RVA of the
// address it moves.
struct BaseRelocation {
  unsigned type = RELOCATION_ABSOLUTE;
  uint32_t rva = 0;
};

// The entries of the relocation table whose `size` bytes are at `table`,
// block by block: each block is its page's RVA and its size (4 bytes each),
// then 2-byte entries (type in the top 4 bits, offset in the page below).
// The walk stops at a block whose size is no block's (under 8, odd, or past
// the table's end); *bad_block, when given, gets that block's offset in the
// table, else SIZE_MAX.
std::vector<BaseRelocation> base_relocations(const uint8_t *table, size_t size,
                                             size_t *bad_block);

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

// What moving one image takes: its bases, where its header keeps the
// ImageBase field (4 bytes in PE32, 8 in PE32+), and its relocation directory.
struct PeMove {
  uint64_t linked = 0;
  uint32_t base = 0;
  size_t image_base_at = 0;
  size_t image_base_width = 8;
  uint32_t relocations_rva = 0;
  uint32_t relocations_size = 0;
};

// A copy of the file's size bytes at data for the image moved as `move` says:
// its base relocations applied (*moved gets their count) and its ImageBase set
// to the new base, so that a second reader of the copy sees the addresses the
// image has. Throws as apply_base_relocations.
std::shared_ptr<const std::vector<uint8_t>> moved_file(const uint8_t *data, size_t size,
                                                       const std::vector<PeSection> &sections,
                                                       const PeMove &move, const std::string &path,
                                                       size_t *moved);

// The same as the image keeps it. When `file` is mapped and the file at path
// holds the same bytes, a copy-on-write mapping of that file: only the pages
// that the relocations write are copied, not a large image's whole file
// (most of it code or debug sections); else a copy in memory, as moved_file.
// Throws as apply_base_relocations.
std::shared_ptr<const FileBytes> moved_file_bytes(const FileBytes &file,
                                                  const std::vector<PeSection> &sections,
                                                  const PeMove &move, const std::string &path,
                                                  size_t *moved);

}  // namespace sim
