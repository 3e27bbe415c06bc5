// Writes images whose mapped extent dwarfs their files, and a fixture of a
// million blocks, for the tests that bound what show writes:
//   make_sparse_images OUTDIR
// sparse.elf (376 bytes: one x86-64 PT_LOAD of 3.75 GiB holding 256 file
// bytes), fill.elf (the same loading 16 MiB, a zero fill that the database
// maps), sparse.exe (1 KB: a PE32 section of 3.75 GiB holding 512 file
// bytes), into_xor.exe (1 KB PE32 whose entry is a self-loop and a jump into
// the middle of its first instruction) and cycle.fix (35 bytes, a function of
// 2^20 blocks of 16 bytes in one cycle).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes &file, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint64_t huge = 0xF0000000;  // 3.75 GiB
// xor eax, eax; (inc eax;) cmp eax, 0x10; jne back to the cmp (or inc); ret
const Bytes loop_code = {0x31, 0xc0, 0x40, 0x83, 0xf8, 0x10, 0x75, 0xfa, 0xc3};
// The same loop, then jmp +1: into the middle of the xor.
const Bytes into_xor_code = {0x31, 0xc0, 0x40, 0x83, 0xf8, 0x10, 0x75, 0xfa, 0xeb, 0xf7};

Bytes elf_loading(uint64_t memory_size) {
  Bytes file(376, 0x90);
  const uint64_t base = 0x1000;
  const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  put(file, 16, 2, 2);              // e_type: executable
  put(file, 18, 62, 2);             // e_machine: x86-64
  put(file, 20, 1, 4);              // e_version
  put(file, 24, base + 120, 8);     // e_entry: the code after the headers
  put(file, 32, 64, 8);             // e_phoff
  put(file, 40, 0, 8);              // e_shoff: no sections, no symbols
  put(file, 52, 64, 2);             // e_ehsize
  put(file, 54, 56, 2);             // e_phentsize
  put(file, 56, 1, 2);              // e_phnum
  put(file, 58, 64, 2);             // e_shentsize
  put(file, 64, 1, 4);              // p_type: PT_LOAD
  put(file, 68, 5, 4);              // p_flags: read, execute
  put(file, 72, 0, 8);              // p_offset: the whole file
  put(file, 80, base, 8);           // p_vaddr
  put(file, 88, base, 8);           // p_paddr
  put(file, 96, file.size(), 8);    // p_filesz
  put(file, 104, memory_size, 8);   // p_memsz
  put(file, 112, 0x1000, 8);        // p_align
  std::memcpy(file.data() + 120, loop_code.data(), loop_code.size());
  return file;
}

// A PE32 of one code section at 0x401000 whose first bytes are `code`.
Bytes pe32(const Bytes &code, uint32_t virtual_size) {
  Bytes file(0x400, 0);
  file[0] = 'M';
  file[1] = 'Z';
  put(file, 0x3c, 0x40, 4);
  std::memcpy(file.data() + 0x40, "PE\0\0", 4);
  put(file, 0x44, 0x14c, 2);   // Machine: i386
  put(file, 0x46, 1, 2);       // NumberOfSections
  put(file, 0x54, 224, 2);     // SizeOfOptionalHeader
  put(file, 0x56, 0x102, 2);   // Characteristics: executable, 32-bit
  const size_t opt = 0x58;
  put(file, opt, 0x10b, 2);             // Magic: PE32
  put(file, opt + 4, 0x200, 4);         // SizeOfCode
  put(file, opt + 16, 0x1000, 4);       // AddressOfEntryPoint
  put(file, opt + 20, 0x1000, 4);       // BaseOfCode
  put(file, opt + 28, 0x400000, 4);     // ImageBase
  put(file, opt + 32, 0x1000, 4);       // SectionAlignment
  put(file, opt + 36, 0x200, 4);        // FileAlignment
  put(file, opt + 40, 6, 2);            // MajorOperatingSystemVersion
  put(file, opt + 48, 6, 2);            // MajorSubsystemVersion
  put(file, opt + 56, 0x1000 + (uint64_t(virtual_size) + 0xFFF) / 0x1000 * 0x1000, 4);  // SizeOfImage
  put(file, opt + 60, 0x200, 4);        // SizeOfHeaders
  put(file, opt + 68, 3, 2);            // Subsystem: console
  put(file, opt + 72, 0x100000, 4);     // stack and heap reserve and commit
  put(file, opt + 76, 0x1000, 4);
  put(file, opt + 80, 0x100000, 4);
  put(file, opt + 84, 0x1000, 4);
  put(file, opt + 92, 16, 4);           // NumberOfRvaAndSizes
  const size_t section = opt + 224;
  std::memcpy(file.data() + section, ".text", 5);
  put(file, section + 8, virtual_size, 4);  // VirtualSize
  put(file, section + 12, 0x1000, 4);       // VirtualAddress
  put(file, section + 16, 0x200, 4);        // SizeOfRawData
  put(file, section + 20, 0x200, 4);        // PointerToRawData
  put(file, section + 36, 0x60000020, 4);   // code, execute, read
  std::memset(file.data() + 0x200, 0x90, 0x200);
  std::memcpy(file.data() + 0x200, code.data(), code.size());
  return file;
}

bool write(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sparse_images OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string cycle = "generate cycle f 0x1000 1048576 16\n";
  const bool written = write(dir + "/sparse.elf", elf_loading(huge)) &&
                       write(dir + "/fill.elf", elf_loading(16u << 20)) &&
                       write(dir + "/sparse.exe", pe32(loop_code, huge)) &&
                       write(dir + "/into_xor.exe", pe32(into_xor_code, 0x200)) &&
                       write(dir + "/cycle.fix", Bytes(cycle.begin(), cycle.end()));
  if (!written) {
    std::fprintf(stderr, "make_sparse_images: cannot write in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
