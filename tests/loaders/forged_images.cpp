/*
 * Builds forged ELF and PE files in memory, byte by byte, and hands them back as byte vectors. A
 * maker fills a pe_file or elf_file with code, tables and symbols, and bytes() then lays out
 * headers, section contents and section table. Some makers work out addresses inside a section
 * before it is laid out, so their arithmetic has to agree with the placement in bytes(). Nothing
 * is random: a maker gives the same bytes on each call. reproducers() pairs the makers with file
 * names.
 */
#include "forged_images.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace forged {

namespace {

// Writes the low `width` bytes of value, little-endian, whatever the host's byte order; higher
// bits are dropped. Writing past the end grows the vector with zeros, so a put at b.size()
// appends.
void put(bytes_t &b, size_t at, uint64_t value, size_t width) {
  if (b.size() < at + width)
    b.resize(at + width);
  for (size_t i = 0; i < width; ++i)
    b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void append(bytes_t &b, const bytes_t &more) { b.insert(b.end(), more.begin(), more.end()); }

// Rounds up to a multiple: aligned(10, 0x200) is 0x200, while 0 and exact multiples stay as they
// are.
constexpr size_t aligned(size_t n, size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// Lower-case letters that repeat nowhere in a megabyte, so that no two
// suffixes share their first few kilobytes.
std::string letters(size_t n) {
  std::string text(n, 'a');
  uint32_t state = 12345;
  for (char &c : text) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes the text the same in each
    // run.
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the letter comes from the
    // upper half.
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return text;
}

}  // namespace

// The optional header starts at 0x58 and the section table at 0x148 (64-bit) or 0x138 (32-bit).
// That leaves room for 17 section entries of 40 bytes before the raw contents at 0x400.
bytes_t pe_file::bytes() const {
  constexpr size_t pe_offset = 0x40, headers = 0x400;
  const bool wide = bitness == 64;
  // Both sizes end in 16 directories of 8 bytes: 112 + 128 and 96 + 128.
  const size_t optional_size = wide ? 240 : 224;
  bytes_t b(headers, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put(b, 0x3c, pe_offset, 4);
  std::memcpy(&b[pe_offset], "PE\0\0", 4);
  const size_t coff = pe_offset + 4;
  put(b, coff, wide ? 0x8664 : 0x14c, 2);
  put(b, coff + 2, sections.size(), 2);
  put(b, coff + 16, optional_size, 2);
  put(b, coff + 18, wide ? 0x0022 : 0x0102, 2);
  const size_t opt = coff + 20;
  // Starts at one page so that the headers count even without sections. The sum is taken in 64
  // bits because rva + virtual_size could wrap in 32.
  uint64_t image_size = 0x1000;
  for (const pe_section &s : sections)
    image_size = std::max<uint64_t>(image_size, aligned(uint64_t(s.rva) + s.virtual_size, 0x1000));
  put(b, opt, wide ? 0x20b : 0x10b, 2);
  put(b, opt + 16, entry_rva, 4);
  put(b, opt + 20, 0x1000, 4);  // BaseOfCode
  // PE32+ widens the image base to 8 bytes and starts it at 24, where PE32 still has another
  // 4-byte field.
  if (wide)
    put(b, opt + 24, image_base, 8);
  else
    put(b, opt + 28, image_base, 4);
  put(b, opt + 32, 0x1000, 4);  // SectionAlignment
  put(b, opt + 36, 0x200, 4);   // FileAlignment
  put(b, opt + 48, 6, 2);       // MajorSubsystemVersion
  put(b, opt + 56, image_size, 4);
  put(b, opt + 60, headers, 4);
  put(b, opt + 68, 3, 2);  // console
  const size_t count_at = opt + (wide ? 108 : 92);
  put(b, count_at, 16, 4);
  // The index has to stay below 16, or the entry would land in the section table. Index 3 in a
  // PE32+ goes to opt + 136.
  for (const auto &[index, directory] : directories) {
    put(b, count_at + 4 + 8 * index, directory.first, 4);
    put(b, count_at + 8 + 8 * index, directory.second, 4);
  }
  const size_t table = opt + optional_size;
  for (size_t i = 0; i < sections.size(); ++i) {
    const pe_section &s = sections[i];
    const size_t at = table + 40 * i;
    // The field is 8 bytes: a longer name is cut, a shorter one keeps the zeros already there.
    std::memcpy(&b[at], s.name.data(), std::min<size_t>(8, s.name.size()));
    put(b, at + 8, s.virtual_size, 4);
    put(b, at + 12, s.rva, 4);
    // A section without raw bytes keeps size and offset 0, so the file holds nothing of it.
    if (!s.raw.empty()) {
      const size_t raw_at = b.size();
      put(b, at + 16, aligned(s.raw.size(), 0x200), 4);
      put(b, at + 20, raw_at, 4);
      append(b, s.raw);
      // Padding keeps b.size() a multiple of 0x200, which is what makes the next section's raw_at
      // a valid file offset.
      b.resize(aligned(b.size(), 0x200), 0);
    }
    put(b, at + 36, s.flags, 4);
  }
  return b;
}

// Contents follow the 64-byte header, and the section headers come last, once the offsets are
// known. Section 0 is the null section, so list[i] is section i + 1 in the file.
bytes_t elf_file::bytes() const {
  struct section {
    const char *name;
    uint32_t type;
    uint64_t flags, address;
    // Not owned: points at a member or a local of bytes(), which outlives the list.
    const bytes_t *contents;
    uint32_t link, info;
    uint64_t entry_size;
  };
  // Symbol 0 is the null symbol, 24 zero bytes. It is the one local symbol as long as the others
  // keep their global default, hence the 1 in .symtab's info below.
  bytes_t symtab(24, 0);
  for (const elf_symbol &s : symbols) {
    const size_t at = symtab.size();
    put(symtab, at, s.name, 4);
    put(symtab, at + 4, s.info, 1);
    put(symtab, at + 6, 1, 2);  // .text
    put(symtab, at + 8, s.value, 8);
    put(symtab, at + 16, s.size, 8);
  }
  const bytes_t strings(strtab.begin(), strtab.end());
  // elf_shared_call_site_table computes this same address for its table pointer; change both
  // together.
  const uint64_t frame_address = text_address + aligned(text.size(), 16);
  std::vector<section> list = {{".text", 1, 6, text_address, &text, 0, 0, 0}};
  if (!eh_frame.empty())
    list.push_back({".eh_frame", 1, 2, frame_address, &eh_frame, 0, 0, 0});
  // Counts the null section and .symtab itself: with .eh_frame the list holds 2 here, so .symtab
  // becomes section 3 and .strtab 4.
  const uint32_t strtab_index = static_cast<uint32_t>(list.size()) + 2;
  list.push_back({".symtab", 2, 0, 0, &symtab, strtab_index, 1, 24});
  list.push_back({".strtab", 3, 0, 0, &strings, 0, 0, 0});
  bytes_t names(1, 0);
  std::vector<uint32_t> name_at;
  for (const section &s : list) {
    name_at.push_back(static_cast<uint32_t>(names.size()));
    names.insert(names.end(), s.name, s.name + std::strlen(s.name) + 1);
  }
  // The name table has to contain its own name, so this entry is added by hand after the loop and
  // before its size is read.
  name_at.push_back(static_cast<uint32_t>(names.size()));
  const char shstrtab[] = ".shstrtab";
  names.insert(names.end(), shstrtab, shstrtab + sizeof shstrtab);
  list.push_back({shstrtab, 3, 0, 0, &names, 0, 0, 0});

  bytes_t b(64, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(b.data(), ident, sizeof ident);
  put(b, 16, 2, 2);   // ET_EXEC
  put(b, 18, 62, 2);  // EM_X86_64
  put(b, 20, 1, 4);
  put(b, 24, entry, 8);
  put(b, 52, 64, 2);
  put(b, 54, 56, 2);
  put(b, 58, 64, 2);
  put(b, 60, list.size() + 1, 2);
  // The index of .shstrtab: it is last in the list, and the null section shifts it by one.
  put(b, 62, list.size(), 2);
  std::vector<uint64_t> offsets;
  for (const section &s : list) {
    b.resize(aligned(b.size(), 16), 0);
    offsets.push_back(b.size());
    append(b, *s.contents);
  }
  b.resize(aligned(b.size(), 8), 0);
  put(b, 40, b.size(), 8);  // e_shoff
  b.resize(b.size() + 64, 0);  // the null section
  for (size_t i = 0; i < list.size(); ++i) {
    const section &s = list[i];
    const size_t at = b.size();
    put(b, at, name_at[i], 4);
    put(b, at + 4, s.type, 4);
    put(b, at + 8, s.flags, 8);
    put(b, at + 16, s.address, 8);
    put(b, at + 24, offsets[i], 8);
    put(b, at + 32, s.contents->size(), 8);
    put(b, at + 40, s.link, 4);
    put(b, at + 44, s.info, 4);
    put(b, at + 48, s.type == 2 ? 8 : 1, 8);
    put(b, at + 56, s.entry_size, 8);
  }
  return b;
}

// The jne ends at offset 9 and its displacement 0xF9 is -7, so it goes back to offset 2, the inc.
bytes_t counting_loop() { return {0x31, 0xC0, 0xFF, 0xC0, 0x83, 0xF8, 0x10, 0x75, 0xF9, 0xC3}; }

namespace {

// An offset into .pdata below: inside its virtual size of 0x10000000, with 0x100000 bytes left
// after it, but far beyond the 0x200 bytes in the file.
constexpr uint32_t past_the_file = 0x0FF00000;

pe_file pe_with_unheld_data(bytes_t data) {
  pe_file pe;
  bytes_t code = counting_loop();
  code.resize(0x200, 0xCC);
  pe.sections.push_back({".text", 0x1000, 0x200, code, 0x60000020});
  data.resize(0x200, 0);
  pe.sections.push_back({".pdata", 0x2000, 0x10000000, data, 0x40000040});
  return pe;
}

}  // namespace

bytes_t pe_exceptions_past_file() {
  pe_file pe = pe_with_unheld_data({});
  // 0xC0000 bytes make 65,536 records of 12 bytes, and still end within the section's virtual
  // size.
  pe.directories.push_back({3, {0x2000 + past_the_file, 0xC0000}});
  return pe.bytes();
}

bytes_t pe_unwind_past_file() {
  bytes_t entry;
  put(entry, 0, 0x1000, 4);
  // The loop is 10 bytes long, so the record covers 0x1000 to 0x100A.
  put(entry, 4, 0x1000 + counting_loop().size(), 4);
  put(entry, 8, 0x2000 + past_the_file, 4);
  pe_file pe = pe_with_unheld_data(entry);
  // The record itself is in the file; what it points to at 0x0FF02000 is not.
  pe.directories.push_back({3, {0x2000, 12}});
  return pe.bytes();
}

bytes_t elf_frame_record_wrapping() {
  elf_file elf;
  elf.text = counting_loop();
  // A CIE "zR" whose pointers are 8-byte absolute values (DW_EH_PE_udata8),
  // then one FDE over the loop's start with a length of 2^64 - 1.
  bytes_t &frame = elf.eh_frame;
  const bytes_t cie = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x04, 0, 0, 0};
  put(frame, 0, cie.size(), 4);
  append(frame, cie);
  const size_t fde = frame.size();
  put(frame, fde, 4 + 8 + 8 + 1 + 3, 4);
  // The field holds the distance from itself back to the CIE. The CIE takes 4 + 16 bytes, so the
  // FDE starts at 20 and the field at 24 holds 24.
  put(frame, fde + 4, fde + 4, 4);  // back to the CIE at 0
  put(frame, fde + 8, elf.text_address, 8);
  // Start plus length wraps: 0x401000 + 2^64 - 1 gives 0x400FFF, an end below the start.
  put(frame, fde + 16, ~uint64_t{0}, 8);
  put(frame, fde + 24, 0, 4);  // no augmentation data, then padding
  put(frame, frame.size(), 0, 4);  // the terminator
  return elf.bytes();
}

bytes_t elf_shared_call_site_table(uint32_t records, uint32_t sites) {
  elf_file elf;
  // Record i covers sites + 1 bytes from byte i, so the last one ends just before the final ret,
  // and each landing pad lies inside its record.
  elf.text.assign(records + sites + 1, 0x90);
  elf.text.back() = 0xC3;
  const uint64_t frame_address = elf.text_address + aligned(elf.text.size(), 16);
  // A CIE "zLR": the LSDA pointer and the addresses as 8-byte absolute values.
  bytes_t &frame = elf.eh_frame;
  const bytes_t cie = {0, 0, 0, 0, 1, 'z', 'L', 'R', 0, 1, 0x78, 16, 2, 0x04, 0x04, 0};
  put(frame, 0, cie.size(), 4);
  append(frame, cie);
  // An FDE takes 36 bytes, and the loop below has to write exactly that many, since the table
  // address depends on it.
  const size_t fdes = frame.size(), fde_size = 4 + 4 + 8 + 8 + 1 + 8 + 3;
  // The table follows the FDEs and the 4-byte terminator, so a reader of frame records stops
  // before reaching it.
  const uint64_t table = frame_address + fdes + uint64_t{records} * fde_size + 4;
  for (uint32_t i = 0; i < records; ++i) {
    const size_t at = frame.size();
    put(frame, at, fde_size - 4, 4);
    put(frame, at + 4, at + 4, 4);  // back to the CIE at 0
    put(frame, at + 8, elf.text_address + i, 8);
    put(frame, at + 16, sites + 1, 8);
    put(frame, at + 24, 8, 1);  // the augmentation data: the LSDA pointer
    put(frame, at + 25, table, 8);
    put(frame, at + 33, 0, 3);
  }
  put(frame, frame.size(), 0, 4);  // the terminator, then the call-site table
  bytes_t sites_table;
  // Pads are s + 1 because a pad of 0 means that the call site has none.
  for (uint32_t s = 0; s < sites; ++s) {
    // start, length, pad (from the record's start), action: ULEB128 each
    for (uint32_t value : {s, 1u, s + 1, 0u}) {
      // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes AC 02. The
      // do-while gives 0 its one byte.
      do {
        sites_table.push_back(static_cast<uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
      } while (value != 0);
    }
  }
  frame.push_back(0xFF);  // no LPStart: pads count from the record's start
  frame.push_back(0xFF);  // no type table
  frame.push_back(0x01);  // call sites in ULEB128
  // The byte length comes before the sites, which is why they were built in a separate vector.
  for (uint32_t length = static_cast<uint32_t>(sites_table.size());;) {
    frame.push_back(static_cast<uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    length >>= 7;
    if (length == 0)
      break;
  }
  append(frame, sites_table);
  return elf.bytes();
}

// A reader that walks the table anew for each record meets 400 million call sites.
bytes_t elf_shared_call_site_table() { return elf_shared_call_site_table(20000, 20000); }

bytes_t elf_suffix_names() {
  elf_file elf;
  constexpr size_t symbols = 20000, stride = 50;
  elf.text.assign(symbols, 0xC3);
  elf.strtab += letters(symbols * stride);
  elf.strtab += '\0';
  // The 1 skips the leading NUL. Name i runs to the single closing NUL, 1,000,000 - 50 * i
  // letters, so copying out all names takes about 10 GB.
  for (size_t i = 0; i < symbols; ++i)
    elf.symbols.push_back({static_cast<uint32_t>(1 + i * stride), elf.text_address + i, 1});
  return elf.bytes();
}

bytes_t elf_aliases() {
  elf_file elf;
  elf.text = counting_loop();
  for (uint32_t i = 0; i < 100000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "alias_%06u", i);
    // The name's offset is the string table's size before the name is appended; the order matters.
    elf.symbols.push_back({static_cast<uint32_t>(elf.strtab.size()), elf.text_address, 10});
    elf.strtab += name;
    elf.strtab += '\0';
  }
  return elf.bytes();
}

bytes_t elf_overlapping_functions() {
  elf_file elf;
  constexpr size_t symbols = 32000, stride = 16;
  // Code that falls through to the end: each function's flow is all of it.
  elf.text.assign(symbols * stride, 0x90);
  elf.text.back() = 0xC3;
  for (size_t i = 0; i < symbols; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05zu", i);
    elf.symbols.push_back({static_cast<uint32_t>(elf.strtab.size()), elf.text_address + i * stride,
                           elf.text.size() - i * stride});
    elf.strtab += name;
    elf.strtab += '\0';
  }
  return elf.bytes();
}

namespace {

// .text at RVA 0x1000 with the loop (then int3 up to text_size), and .rdata
// after it holding `data`, at data_rva.
pe_file pe_with_data(int bitness, bytes_t data, uint32_t text_size = 0x200,
                     uint32_t data_rva = 0x2000) {
  pe_file pe;
  pe.bitness = bitness;
  bytes_t code = counting_loop();
  code.resize(text_size, 0xCC);
  pe.sections.push_back({".text", 0x1000, text_size, code, 0x60000020});
  // Read before data is moved into the section.
  const uint32_t size = static_cast<uint32_t>(aligned(data.size(), 0x200));
  pe.sections.push_back({".rdata", data_rva, size, std::move(data), 0x40000040});
  return pe;
}

}  // namespace

bytes_t pe_import_names() {
  // One descriptor (kernel32.dll) at 0x2000, its name at 0x2030, the hint and
  // the 4 KB name at 0x2040, and the slots from 0x3100, each naming it.
  constexpr uint32_t slots = 250000, name_rva = 0x2040, slots_rva = 0x3100;
  bytes_t data;
  // The table is laid out by offset from 0x2000. The name ends at 0x1043, below the slots at
  // 0x1100, so neither overwrites the other.
  put(data, 0x00, 0, 4);          // no lookup table: the slots name themselves
  put(data, 0x0C, 0x2030, 4);     // module name
  put(data, 0x10, slots_rva, 4);  // address table
  const std::string name = letters(4096);
  data.resize(0x42 + name.size() + 1, 0);  // the null descriptor at 0x14 too
  const char module[] = "KERNEL32.dll";
  std::memcpy(&data[0x30], module, sizeof module - 1);
  std::memcpy(&data[0x42], name.data(), name.size());
  for (uint32_t i = 0; i < slots; ++i)
    put(data, slots_rva - 0x2000 + 4 * i, name_rva, 4);
  put(data, slots_rva - 0x2000 + 4 * slots, 0, 4);
  pe_file pe = pe_with_data(32, std::move(data));
  // Two descriptors of 20 bytes: the real one and the null one that ends the list.
  pe.directories.push_back({1, {0x2000, 40}});
  return pe.bytes();
}

namespace {

// An export directory at `at` over `functions` addresses and `names` name
// pointers, all names at one RVA, ordinal j for name j; every function at
// RVA start(i).
bytes_t export_table(uint32_t at, uint32_t functions, uint32_t names, const std::string &name,
                     uint32_t (*start)(uint32_t)) {
  // `at` has to be the RVA where the section is placed, as the fields hold RVAs while data is
  // indexed by RVA - at. Ordinals are 2 bytes wide, so names may not exceed 65,536.
  const uint32_t addresses = at + 0x100;
  const uint32_t name_pointers = addresses + 4 * functions;
  const uint32_t ordinals = name_pointers + 4 * names;
  const uint32_t text = ordinals + 2 * names;
  bytes_t data;
  put(data, 0x14, functions, 4);
  put(data, 0x18, names, 4);
  put(data, 0x1C, addresses, 4);
  put(data, 0x20, name_pointers, 4);
  put(data, 0x24, ordinals, 4);
  for (uint32_t i = 0; i < functions; ++i)
    put(data, addresses - at + 4 * i, start(i), 4);
  for (uint32_t j = 0; j < names; ++j) {
    put(data, name_pointers - at + 4 * j, text, 4);
    put(data, ordinals - at + 2 * j, j, 2);
  }
  data.resize(text - at + name.size() + 1, 0);
  std::memcpy(&data[text - at], name.data(), name.size());
  return data;
}

}  // namespace

bytes_t pe_export_names() {
  // A function a byte apart, each exported under the one name.
  constexpr uint32_t exports = 50000, data_rva = 0x1000 + aligned(exports, 0x1000);
  pe_file pe = pe_with_data(64,
                            export_table(data_rva, exports, exports, letters(4096),
                                         [](uint32_t i) { return 0x1000 + i; }),
                            exports, data_rva);
  pe.directories.push_back({0, {data_rva, 40}});
  return pe.bytes();
}

bytes_t pe_export_aliases() {
  pe_file pe =
      pe_with_data(64, export_table(0x2000, 100000, 0, "", [](uint32_t) { return 0x1000u; }));
  pe.directories.push_back({0, {0x2000, 40}});
  return pe.bytes();
}

const std::vector<reproducer> &reproducers() {
  // Built on the first call and kept, so the reference stays valid. The type of `make` picks the
  // overload of elf_shared_call_site_table without parameters.
  static const std::vector<reproducer> all = {
      {"pe_exceptions_past_file.exe", pe_exceptions_past_file},
      {"pe_unwind_past_file.exe", pe_unwind_past_file},
      {"elf_frame_record_wrapping.elf", elf_frame_record_wrapping},
      {"elf_shared_call_site_table.elf", elf_shared_call_site_table},
      {"elf_suffix_names.elf", elf_suffix_names},
      {"elf_aliases.elf", elf_aliases},
      {"elf_overlapping_functions.elf", elf_overlapping_functions},
      {"pe_import_names.exe", pe_import_names},
      {"pe_export_names.exe", pe_export_names},
      {"pe_export_aliases.exe", pe_export_aliases},
  };
  return all;
}

}  // namespace forged
