// 32-bit and 64-bit Windows PE images as a sim::Image, read with LLVM's object
// library. Image and its parts are declared with the ELF loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "elf_image.hpp"
#include "pe_rebase.hpp"

namespace sim {

// The base to load at (choose_pe_base): the linked one when it fits in 32
// bits, else the default base for an EXE or a DLL; `base`, when given,
// instead of either.
struct PeLoadOptions {
  std::optional<uint32_t> base;
};

// Loads a PE32 (i386) or PE32+ (x86-64) executable or DLL at image base + RVA:
// - at another base than the linked one (PeLoadOptions), with its base
//   relocations applied to a copy of the file, whose header then names the
//   new base; linked_base and image_base tell the two apart;
// - a segment per section (VirtualSize, or SizeOfRawData where that is 0; the
//   raw bytes beyond the section's size are left out), executable when the
//   section holds code;
// - functions from the COFF symbol table (when the file kept it), the export
//   directory (`ordinal_N` for an export without a name) and the entry point
//   (`start` unless a symbol names it); C++ names are demangled; a PE
//   symbol has no size, so a function ends where the next one in its section
//   starts, or at the section's end;
// - every import address table slot in got_slots under the imported name
//   ("ExitProcess", or "ws2_32.dll!#12" by ordinal) and in import_modules under
//   its DLL's lower-case name; the `jmp [slot]` thunks in code in plt_entries.
// Throws load_error "PATH: reason" for a missing, empty, truncated, forged or
// foreign file, a base that is no multiple of IMAGE_BASE_ALIGNMENT, or an
// image of SizeOfImage that leaves 32 bits at the base it goes to.
Image load_pe(const std::string &path, const PeLoadOptions &options = {});

// The same from bytes already in memory; `name` stands for the path in messages.
Image load_pe_bytes(const std::string &name, const uint8_t *data, size_t size,
                    const PeLoadOptions &options = {});
// The same from a file already read, which the image keeps (or its rebased copy).
Image load_pe_file(const std::string &name, std::shared_ptr<const FileBytes> file,
                   const PeLoadOptions &options = {});
Image load_pe_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file,
                   const PeLoadOptions &options = {});

}  // namespace sim
