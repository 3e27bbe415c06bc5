/*
 * Turns a file's bytes into an Image, or throws load_error at the first thing it cannot accept.
 * load() drives the steps in a fixed order: the raw identity bytes are checked before libelf sees
 * the buffer, then sections or, failing those, program headers become segments, and relocations,
 * PLT stubs and functions are read on top of them. The steps pass their results on through the
 * members `handle`, `sections` and `image`. Offsets and counts are held against the file's size
 * before a segment points at the bytes.
 */
#include "elf_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "frame_records.hpp"

namespace sim {

namespace {

// Null for a machine not listed; check_identity then prints the bare number.
const char *machine_name(unsigned machine) {
  switch (machine) {
    case EM_NONE:
      return "none";
    case EM_SPARC:
      return "SPARC";
    case EM_68K:
      return "m68k";
    case EM_MIPS:
      return "MIPS";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "PowerPC64";
    case EM_S390:
      return "S/390";
    case EM_ARM:
      return "ARM";
    case EM_SH:
      return "SuperH";
    case EM_SPARCV9:
      return "SPARC64";
    case EM_IA_64:
      return "IA-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    case EM_LOONGARCH:
      return "LoongArch";
    case EM_BPF:
      return "BPF";
    default:
      return nullptr;
  }
}

}  // namespace

// Works on the raw bytes alone, each size check covering the reads after it, and sets the bitness
// and machine that later steps go by.
void elf_reader::check_identity() {
  if (size == 0)
    fail_load(path, "empty file");
  // The size test comes first so that memcmp never reads past a shorter file. A two-byte file
  // holding "MZ" is reported as "bad magic 4d 5a".
  if (size < 4 || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    std::string magic;
    for (size_t i = 0; i < std::min<size_t>(size, 4); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
      magic += byte;
    }
    fail_load(path, "not an ELF file (bad magic " + magic + ")");
  }
  if (size < EI_NIDENT)
    fail_load(path, "truncated ELF (identification past end of file)");
  const unsigned elf_class = data[EI_CLASS];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
    fail_load(path, "unsupported ELF class " + std::to_string(elf_class));
  if (data[EI_DATA] != ELFDATA2LSB)
    fail_load(path, "unsupported byte order (only little-endian)");
  // The headers take 52 and 64 bytes. The 16 identification bytes alone would not cover the
  // machine field read below.
  const size_t header_size = elf_class == ELFCLASS32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr);
  if (size < header_size)
    fail_load(path, "truncated ELF (file header past end of file)");

  // e_machine sits at offset 18 in both classes and is little-endian, as checked above: bytes b7
  // 00 give 183, EM_AARCH64.
  const unsigned machine = data[18] | data[19] << 8;
  const bool is_i386 = machine == EM_386 && elf_class == ELFCLASS32;
  const bool is_x86_64 = machine == EM_X86_64 && elf_class == ELFCLASS64;
  const bool is_aarch64 = machine == EM_AARCH64 && elf_class == ELFCLASS64;
  // Machine and class must agree. A known machine in the wrong class gets a name that says so,
  // since "unsupported machine x86-64" would contradict the rest of the message.
  if (!is_i386 && !is_x86_64 && !is_aarch64) {
    std::string name;
    if (machine == EM_X86_64)
      name = "x86-64 in a 32-bit ELF (x32)";
    else if (machine == EM_386)
      name = "i386 in a 64-bit ELF";
    else if (machine == EM_AARCH64)
      name = "AArch64 in a 32-bit ELF (ILP32)";
    else if (const char *known = machine_name(machine))
      name = known;
    else
      name = std::to_string(machine);
    fail_load(path, "unsupported machine " + name + " (only i386, x86-64 and AArch64)");
  }
  image.bitness = is_i386 ? 32 : 64;
  image.machine = is_aarch64 ? Machine::aarch64 : Machine::x86;
}

// Falls back to the index, as in "#5", when the file has no section name table or the entry cannot
// be read, so messages can still point at the section.
std::string elf_reader::section_name(size_t index, const GElf_Shdr &header) const {
  size_t names = 0;
  if (elf_getshdrstrndx(handle.elf, &names) == 0 && names != SHN_UNDEF) {
    if (const char *name = elf_strptr(handle.elf, names, header.sh_name))
      return std::string(elf_capped(name));
  }
  return "#" + std::to_string(index);
}

void elf_reader::read_sections() {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(handle.elf, &ehdr))
    fail_load(path, std::string("bad ELF header (") + elf_errmsg(-1) + ")");
  if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN) {
    const char *kind = ehdr.e_type == ET_REL    ? "a relocatable object"
                       : ehdr.e_type == ET_CORE ? "a core file"
                                                : "of an unknown type";
    fail_load(path, std::string("not an executable or shared object (") + kind + ")");
  }
  image.relocates_absolute_addresses = ehdr.e_type == ET_DYN;

  // `sections` stays empty here, which tells check_program_headers to build the segments itself.
  if (ehdr.e_shoff == 0)
    return;
  const size_t entry_size = image.bitness == 32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
  if (ehdr.e_shentsize != entry_size)
    fail_load(path, "bad section header size " + std::to_string(ehdr.e_shentsize));
  // One entry must fit before the count is asked for: a file with too many sections for e_shnum
  // keeps the real count in section 0.
  if (!fits_in_file(ehdr.e_shoff, entry_size))
    fail_load(path, "truncated ELF (section header table past end of file)");
  size_t count = 0;
  if (elf_getshdrnum(handle.elf, &count) != 0)
    fail_load(path, std::string("bad section header table (") + elf_errmsg(-1) + ")");
  // The division bounds count first, so the product cannot overflow: a 1000-byte file has room for
  // at most 15 entries of 64 bytes.
  if (count > size / entry_size || !fits_in_file(ehdr.e_shoff, count * entry_size))
    fail_load(path, "truncated ELF (section header table past end of file)");

  // Entry 0 is the reserved null section. A table holding nothing else leaves `sections` empty, as
  // if there were no table.
  for (size_t i = 1; i < count; ++i) {
    Elf_Scn *scn = elf_getscn(handle.elf, i);
    GElf_Shdr header;
    if (!scn || !gelf_getshdr(scn, &header))
      fail_load(path, "bad section header #" + std::to_string(i));
    sections.push_back({i, header, section_name(i, header)});
  }

  // `sections` keeps every header for the later readers; only allocated, non-empty ones become
  // segments.
  for (const section_info &section : sections) {
    const GElf_Shdr &header = section.header;
    const bool is_bss = header.sh_type == SHT_NOBITS;
    if (is_bss && (header.sh_flags & SHF_TLS))
      continue;  // .tbss takes no room at its address
    if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0)
      continue;
    // Subtracting avoids a wrapping sum. At 0xFFFFF000 a size of 0xFFF passes and ends at
    // 0xFFFFFFFF; 0x1000 is refused, as its end would wrap to 0 in 32 bits.
    if (header.sh_addr > elf_max_address || header.sh_size > elf_max_address - header.sh_addr)
      fail_load(path,
           "segment " + section.name + " at " + hex_text(header.sh_addr) + " does not fit in 32 bits");
    Segment segment;
    segment.name = section.name;
    segment.start = static_cast<uint32_t>(header.sh_addr);
    segment.size = static_cast<uint32_t>(header.sh_size);
    segment.executable = (header.sh_flags & SHF_EXECINSTR) != 0;
    // A NOBITS section keeps null data and stored 0, so it reads as zero; its file offset is not
    // checked because it has no bytes there.
    if (!is_bss) {
      if (!fits_in_file(header.sh_offset, header.sh_size))
        fail_load(path, "truncated ELF (section " + section.name + " past end of file)");
      segment.data = data + header.sh_offset;
      segment.stored = static_cast<uint32_t>(header.sh_size);
    }
    image.segments.push_back(std::move(segment));
  }
}

// Runs after read_sections, whose result decides whether segments are built here. Even when
// sections supplied them, the table and the address range of each PT_LOAD entry are still checked.
void elf_reader::check_program_headers() {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(handle.elf, &ehdr) || ehdr.e_phnum == 0)
    return;
  const size_t entry_size = image.bitness == 32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
  if (ehdr.e_phentsize != entry_size)
    fail_load(path, "bad program header size " + std::to_string(ehdr.e_phentsize));
  if (!fits_in_file(ehdr.e_phoff, entry_size))
    fail_load(path, "truncated ELF (program header table past end of file)");
  // With PN_XNUM the count lives in section 0, which libelf reads.
  size_t count = ehdr.e_phnum;
  if (elf_getphdrnum(handle.elf, &count) != 0)
    fail_load(path, std::string("bad program header table (") + elf_errmsg(-1) + ")");
  if (count > size / entry_size || !fits_in_file(ehdr.e_phoff, count * entry_size))
    fail_load(path, "truncated ELF (program header table past end of file)");

  const bool from_program_headers = sections.empty();
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (!gelf_getphdr(handle.elf, static_cast<int>(i), &header))
      fail_load(path, "bad program header #" + std::to_string(i));
    if (header.p_type != PT_LOAD)
      continue;
    const std::string name = "LOAD#" + std::to_string(i);
    // Tested before the skip below, so a loadable segment out of range refuses the file even when
    // sections describe it.
    if (header.p_vaddr > elf_max_address || header.p_memsz > elf_max_address - header.p_vaddr)
      fail_load(path, "segment " + name + " at " + hex_text(header.p_vaddr) + " does not fit in 32 bits");
    if (!from_program_headers || header.p_memsz == 0)
      continue;
    // Without section headers the loadable segments stand in for the sections.
    const uint64_t file_part = std::min(header.p_filesz, header.p_memsz);
    // The smaller size keeps `stored` within `size`. With p_filesz 0x1000 and p_memsz 0x3000,
    // 0x1000 bytes come from the file and the remaining 0x2000 read as zero.
    if (!fits_in_file(header.p_offset, file_part))
      fail_load(path, "truncated ELF (segment " + name + " past end of file)");
    Segment segment;
    segment.name = name;
    segment.start = static_cast<uint32_t>(header.p_vaddr);
    segment.size = static_cast<uint32_t>(header.p_memsz);
    segment.executable = (header.p_flags & PF_X) != 0;
    segment.data = data + header.p_offset;
    segment.stored = static_cast<uint32_t>(file_part);
    image.segments.push_back(std::move(segment));
  }
}

// Good for one call per reader: the image is moved out at the end.
Image elf_reader::load() {
  image.path = path;
  image.format = "ELF";
  check_identity();
  // libelf wants its version agreed before any other call; elf_memory fails without it.
  elf_version(EV_CURRENT);
  // libelf only reads the buffer (ELF_C_READ_MMAP without write-back).
  handle.elf = elf_memory(const_cast<char *>(reinterpret_cast<const char *>(data)), size);
  // A failure may throw from here on: `handle` ends the libelf descriptor when the reader is
  // destroyed.
  if (!handle.elf || elf_kind(handle.elf) != ELF_K_ELF)
    fail_load(path, std::string("bad ELF file (") + elf_errmsg(-1) + ")");
  read_sections();
  check_program_headers();
  // Must come before the relocation and PLT steps, which look segments up by address.
  sort_segments(image.segments);
  // After the segments, so that a whole image above 4 GiB is named by one of them.
  GElf_Ehdr ehdr;
  if (gelf_getehdr(handle.elf, &ehdr) && ehdr.e_entry > elf_max_address)
    fail_load(path, "entry point " + hex_text(ehdr.e_entry) + " does not fit in 32 bits");
  image.entry = static_cast<uint32_t>(ehdr.e_entry);
  // The frame records need only the segments and the bytes: they are read
  // beside the relocations and the symbols.
  Image layout;
  // A separate Image, since `image` goes on changing below. Copying the segments copies only their
  // records; their data pointers still lead into the same file bytes.
  layout.path = image.path;
  layout.format = image.format;
  layout.machine = image.machine;
  layout.bitness = image.bitness;
  layout.segments = image.segments;
  image.frames_ahead = std::make_shared<const frame_reading>(std::move(layout), data, size);
  // Fills got_slots, where read_plt then finds the name for each stub's slot, so these two cannot
  // trade places.
  read_relocations();
  read_plt();
  read_functions();
  // Every name is held by the image now.
  names.release();
  // `image` is a member, so without the move the return would copy every table.
  return std::move(image);
}

}  // namespace sim
