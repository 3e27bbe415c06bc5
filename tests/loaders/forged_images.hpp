// Small ELF and PE files laid out by hand, each forging what once broke a
// reader: tables in bytes the file does not hold, wrapped lengths, names that
// cost more than the file, aliases and overlaps by the ten thousand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace forged {

using bytes_t = std::vector<uint8_t>;

// One section of a forged PE: `raw` is what the file holds of it, the rest up
// to virtual_size reads as zero.
struct pe_section {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  bytes_t raw;
  uint32_t flags = 0;
};

// A PE32 (bitness 32, i386) or PE32+ (64, x86-64) with the given sections and
// data directories (index -> RVA, size); headers take the first 0x400 bytes.
struct pe_file {
  int bitness = 64;
  uint64_t image_base = 0x10000000;
  uint32_t entry_rva = 0x1000;
  std::vector<pe_section> sections;
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> directories;

  bytes_t bytes() const;
};

// An ELF64 x86-64 executable without program headers: .text at text_address,
// .eh_frame after it when given, and a .symtab whose names are in strtab
// (which starts with its NUL).
struct elf_symbol {
  uint32_t name = 0;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t info = 0x12;  // a global function
};
struct elf_file {
  uint64_t entry = 0;
  uint64_t text_address = 0x401000;
  bytes_t text;
  bytes_t eh_frame;
  std::string strtab = std::string(1, '\0');
  std::vector<elf_symbol> symbols;

  bytes_t bytes() const;
};

// A loop: xor eax, eax; inc eax; cmp eax, 16; jne back to the inc; ret.
bytes_t counting_loop();

// The reproducers, by name (the file names that make_forged_images writes).
struct reproducer {
  const char *name;
  bytes_t (*make)();
};
// PE32+ whose exception directory lies in the part of a section that the file
// does not hold.
bytes_t pe_exceptions_past_file();
// PE32+ whose one exception record's unwind information lies there.
bytes_t pe_unwind_past_file();
// ELF whose one call-frame record covers the loop with a length of 2^64 - 1.
bytes_t elf_frame_record_wrapping();
// ELF whose `records` call-frame records, a byte apart, all point at one
// call-site table of `sites` landing pads.
bytes_t elf_shared_call_site_table(uint32_t records, uint32_t sites);
bytes_t elf_shared_call_site_table();  // 20,000 records on 20,000 sites
// ELF with 20,000 function symbols named by suffixes of one 1 MB string.
bytes_t elf_suffix_names();
// ELF with 100,000 function symbols at one address.
bytes_t elf_aliases();
// ELF with 32,000 function symbols, each running to the end of .text.
bytes_t elf_overlapping_functions();
// PE32 whose 250,000 import slots all carry one 4 KB name.
bytes_t pe_import_names();
// PE32+ with 50,000 exports all named by one 4 KB name.
bytes_t pe_export_names();
// PE32+ with 100,000 exports at one address.
bytes_t pe_export_aliases();

const std::vector<reproducer> &reproducers();

}  // namespace forged
