// 32-bit and 64-bit Windows PE images as a sim::Image, read with LLVM's object
// library. Image and its parts are declared with the ELF loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "elf_image.hpp"

namespace sim {

// Loads a PE32 (i386) or PE32+ (x86-64) executable or DLL at image base + RVA:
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
// foreign file, or one whose image base + SizeOfImage is above 4 GiB.
Image load_pe(const std::string &path);

// The same from bytes already in memory; `name` stands for the path in messages.
Image load_pe_bytes(const std::string &name, const uint8_t *data, size_t size);
// The same from a file already read, which the image keeps.
Image load_pe_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file);

}  // namespace sim
