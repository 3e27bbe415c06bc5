/*
 * Moves a PE file to another image base by patching a copy of its bytes: base relocations are
 * applied at their file offsets and the header's ImageBase field is set to match. choose_pe_base
 * settles the base; moved_file and moved_file_bytes make the copy, the latter preferring a private
 * mapping so that just the pages written to take new memory. Both go through move_in_place and
 * relocate, which gets its entries from base_relocations. Their input bytes stay unchanged,
 * whereas apply_base_relocations writes into the vector it is given.
 */
#include "pe_rebase.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "elf_image.hpp"
#include "mapped_files.hpp"

namespace sim {

namespace {

// The file offset of the n bytes at rva, when one section holds all of them
// in the file.
std::optional<size_t> file_offset(const std::vector<PeSection> &sections, size_t file_size,
                                  uint64_t rva, uint64_t n) {
  for (const PeSection &s : sections) {
    // Bytes count when they lie within both the raw size and the extent. With rva 0x1000, raw size
    // 0x200, extent 0x180 and raw offset 0x400, four bytes at 0x1010 are at offset 0x410, but four
    // at 0x117E cross the end at 0x1180 and are refused.
    const uint64_t stored = std::min(s.raw_size, s.extent);
    if (rva < s.rva || rva + n > s.rva + stored)
      continue;
    const uint64_t offset = s.raw_offset + (rva - s.rva);
    if (offset + n > file_size)
      return std::nullopt;
    return static_cast<size_t>(offset);
  }
  return std::nullopt;
}

// Takes the highest byte first, so the bytes 34 12 give 0x1234; n may be at most 8.
uint64_t read_le(const uint8_t *file, size_t at, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i > 0; --i)
    value = value << 8 | file[at + i - 1];
  return value;
}

// Stores the low n bytes and drops the rest, which relocate relies on when a sum carries past the
// field.
void write_le(uint8_t *file, size_t at, size_t n, uint64_t value) {
  for (size_t i = 0; i < n; ++i, value >>= 8)
    file[at + i] = static_cast<uint8_t>(value);
}

// apply_base_relocations on the size bytes at file.
size_t relocate(uint8_t *file, size_t size, const std::vector<PeSection> &sections,
                uint32_t directory_rva, uint32_t directory_size, uint64_t delta,
                const std::string &path) {
  if (directory_rva == 0 || directory_size == 0)
    return 0;
  // The directory must lie whole in one section's stored bytes, stricter than
  // read_base_relocations, which takes what part is there.
  const std::optional<size_t> table = file_offset(sections, size, directory_rva, directory_size);
  if (!table)
    throw load_error(path + ": base relocations at RVA " + hex_text(directory_rva) + " (" +
                     std::to_string(directory_size) + " bytes) are not in the file");
  size_t bad_block = SIZE_MAX;
  const std::vector<BaseRelocation> entries =
      base_relocations(file + *table, directory_size, &bad_block);
  // Checked before the first write, so a malformed table leaves the bytes as they were.
  if (bad_block != SIZE_MAX)
    throw load_error(path + ": base relocation block at RVA " + hex_text(directory_rva + bad_block) +
                     " has size " + std::to_string(read_le(file, *table + bad_block + 4, 4)) +
                     ", which no block has");
  size_t moved = 0;
  for (const BaseRelocation &entry : entries) {
    size_t width = 0;
    unsigned shift = 0;  // HIGH moves the upper half by the delta's upper half
    switch (entry.type) {
      // These entries pad a block to its alignment and move nothing.
      case RELOCATION_ABSOLUTE:
        continue;
      case RELOCATION_DIR64:
        width = 8;
        break;
      case RELOCATION_HIGHLOW:
        width = 4;
        break;
      case RELOCATION_HIGH:
        width = 2;
        shift = 16;
        break;
      // A delta that is a multiple of 0x10000 leaves this field's value as it is, though the entry
      // still counts as moved.
      case RELOCATION_LOW:
        width = 2;
        break;
      default:
        // Entries before this one are already written, so after the throw the bytes are half moved
        // and must be discarded.
        throw load_error(path + ": base relocation of type " + std::to_string(entry.type) +
                         " at RVA " + hex_text(entry.rva) + " (x86 images use 0, 1, 2, 3 and 10)");
    }
    // A target without bytes in the file, such as zero-filled data, has nothing to patch and is
    // not counted.
    const std::optional<size_t> where = file_offset(sections, size, entry.rva, width);
    if (!where)
      continue;
    write_le(file, *where, width, read_le(file, *where, width) + (delta >> shift));
    ++moved;
  }
  return moved;
}

// The size bytes at file moved as `move` says: relocated, and the ImageBase
// field set. Answers how many addresses moved.
size_t move_in_place(uint8_t *file, size_t size, const std::vector<PeSection> &sections,
                     const PeMove &move, const std::string &path) {
  // The difference is unsigned and wraps for a move downwards. From 0x10000000 to 0x400000 it is
  // 0xFFFFFFFFF0400000, and adding that to 0x10001000 gives 0x401000 again modulo 2^64.
  const size_t moved = relocate(file, size, sections, move.relocations_rva, move.relocations_size,
                                move.base - move.linked, path);
  if (move.image_base_at + move.image_base_width <= size)
    write_le(file, move.image_base_at, move.image_base_width, move.base);
  return moved;
}

// The file at path mapped copy-on-write, when it holds the size bytes at
// data; null when it cannot be mapped or holds others (path need not name
// the file the bytes came from). Noted as a mapped file.
uint8_t *private_mapping(const std::string &path, const uint8_t *data, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat info;
  void *mapped = MAP_FAILED;
  // The size must match before mapping, because touching pages past a shorter file's end would
  // raise SIGBUS. The mapping outlives the descriptor closed next.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == size)
    mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED)
    return nullptr;
  uint8_t *bytes = static_cast<uint8_t *>(mapped);
  // Before the first read: a file cut short meanwhile is then named.
  note_mapped_file(bytes, size, path);
  if (std::memcmp(bytes, data, size) != 0) {
    // Forgotten while still mapped, so that the notes do not name an address range already given
    // back.
    forget_mapped_file(bytes);
    ::munmap(mapped, size);
    return nullptr;
  }
  return bytes;
}

}  // namespace

// An asked base is taken or refused, not replaced. Without one, the linked base is kept if the
// image fits there, else the default for a DLL or an EXE is tried.
uint32_t choose_pe_base(uint64_t linked, uint32_t size_of_image, bool dll,
                        const std::optional<uint32_t> &asked, const std::string &path) {
  constexpr uint64_t address_space = uint64_t(1) << 32;
  // The base is tested first so that the subtraction cannot wrap. At 0xFFFF0000 an image of
  // 0x10000 bytes just fits.
  const auto fits = [&](uint64_t base) {
    return base < address_space && size_of_image <= address_space - base;
  };
  if (asked) {
    if (*asked % IMAGE_BASE_ALIGNMENT != 0)
      throw load_error(path + ": base " + hex_text(*asked) + " is no multiple of " +
                       hex_text(IMAGE_BASE_ALIGNMENT));
    if (!fits(*asked))
      throw load_error(path + ": an image of " + hex_text(size_of_image) +
                       " bytes does not fit in 32 bits at base " + hex_text(*asked));
    return *asked;
  }
  // A 64-bit image linked at the usual 0x140000000 fails here and goes on to a default base.
  if (fits(linked))
    return static_cast<uint32_t>(linked);
  const uint32_t base = dll ? DEFAULT_DLL_BASE : DEFAULT_EXE_BASE;
  if (!fits(base))
    throw load_error(path + ": image base " + hex_text(linked) + " does not fit in 32 bits, nor an image of " +
                     hex_text(size_of_image) + " bytes at " + hex_text(base));
  return base;
}

std::shared_ptr<const std::vector<uint8_t>> moved_file(const uint8_t *data, size_t size,
                                                       const std::vector<PeSection> &sections,
                                                       const PeMove &move, const std::string &path,
                                                       size_t *moved) {
  auto copy = std::make_shared<std::vector<uint8_t>>(data, data + size);
  *moved = move_in_place(copy->data(), copy->size(), sections, move, path);
  return copy;
}

// Falls back to a copy in memory when the input is not mapped or the path no longer gives the same
// bytes. A relocation error is passed on and does not lead to the fallback. The mapping is made
// read-only once patched.
std::shared_ptr<const FileBytes> moved_file_bytes(const FileBytes &file,
                                                  const std::vector<PeSection> &sections,
                                                  const PeMove &move, const std::string &path,
                                                  size_t *moved) {
  if (file.mapped()) {
    if (uint8_t *bytes = private_mapping(path, file.data(), file.size())) {
      // Owned first: unmapped when the relocations fail.
      auto mapped = std::make_shared<const FileBytes>(bytes, file.size());
      *moved = move_in_place(bytes, file.size(), sections, move, path);
      ::mprotect(bytes, file.size(), PROT_READ);
      return mapped;
    }
  }
  return std::make_shared<const FileBytes>(
      moved_file(file.data(), file.size(), sections, move, path, moved));
}

// A block is a page RVA, its own size including these eight bytes, then two-byte entries: the top
// four bits are the type, the rest the offset in the page. On page 0x2000, entry 0x3010 is type 3
// at RVA 0x2010.
std::vector<BaseRelocation> base_relocations(const uint8_t *table, size_t size,
                                             size_t *bad_block) {
  std::vector<BaseRelocation> entries;
  if (bad_block)
    *bad_block = SIZE_MAX;
  const auto le = [table](size_t at, size_t n) {
    uint64_t value = 0;
    for (size_t i = n; i > 0; --i)
      value = value << 8 | table[at + i - 1];
    return value;
  };
  // Fewer than eight bytes left over end the walk without being reported as a bad block.
  for (size_t at = 0; at + 8 <= size;) {
    const uint32_t page = static_cast<uint32_t>(le(at, 4));
    const uint32_t block = static_cast<uint32_t>(le(at + 4, 4));
    // A size below eight could not hold the header, and zero would keep the walk in place for
    // ever. Entries of the blocks before a bad one are still returned.
    if (block < 8 || block > size - at || block % 2 != 0) {
      if (bad_block)
        *bad_block = at;
      break;
    }
    for (size_t e = at + 8; e + 2 <= at + block; e += 2) {
      const unsigned entry = static_cast<unsigned>(le(e, 2));
      entries.push_back({entry >> 12, page + (entry & 0xFFF)});
    }
    at += block;
  }
  return entries;
}

// Changes the caller's vector in place and leaves the header's ImageBase field alone.
size_t apply_base_relocations(std::vector<uint8_t> &file, const std::vector<PeSection> &sections,
                              uint32_t directory_rva, uint32_t directory_size, uint64_t delta,
                              const std::string &path) {
  return relocate(file.data(), file.size(), sections, directory_rva, directory_size, delta, path);
}

}  // namespace sim
