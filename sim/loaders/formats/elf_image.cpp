#include "elf_image.hpp"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "function_builder.hpp"

#include "instruction_set.hpp"

namespace sim {

namespace {

constexpr uint64_t max_address = 0xFFFFFFFFu;  // NO_ADDRESS itself is never an end

[[noreturn]] void fail(const std::string &path, const std::string &reason) {
  throw load_error(path + ": " + reason);
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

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

// The libelf handle, ended on every way out.
struct elf_handle {
  Elf *elf = nullptr;
  ~elf_handle() {
    if (elf)
      elf_end(elf);
  }
};

// The text of a string table's entry, up to max_name_length bytes: a forged
// table's megabyte-long entries are neither scanned nor copied whole.
std::string_view capped(const char *name) {
  return std::string_view(name, strnlen(name, max_name_length));
}

std::string demangle(std::string_view name) {
  // Very long names are left alone: the demangler recurses over their structure.
  if (name.size() < 2 || name[0] != '_' || name[1] != 'Z' || name.size() >= max_name_length)
    return std::string(name);
  const std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : mangled;
}

// The versions of a file's dynamic symbols: .gnu.version holds an index per
// symbol (its top bit set for a version other than the default), and
// .gnu.version_d names the versions the file defines.
struct symbol_versions {
  Elf_Data *versym = nullptr;
  std::map<unsigned, std::string> names;

  // "@@NAME" for the default version of the symbol at this index, "@NAME" for
  // another, "" when it has none the file defines.
  std::string suffix(size_t symbol) const;
};

// Everything the loader reads about the file goes through here, so every
// offset and size is checked against the file's size once.
class elf_reader {
 public:
  elf_reader(const std::string &path, const uint8_t *data, size_t size)
      : path(path), data(data), size(size) {}

  Image load();

 private:
  struct section_info {
    size_t index;
    GElf_Shdr header;
    std::string name;
  };
  struct symbol_candidate {
    uint32_t start, end;
    Name name;
    int rank_binding;
  };

  void check_identity();
  void read_sections();
  void check_program_headers();
  void read_relocations();
  // Keeps a relative relocation's target when it is code.
  void add_relative(uint32_t at, uint64_t type, std::optional<int64_t> addend);
  void read_plt();
  void read_functions();
  void add_data_object(const GElf_Sym &symbol, const char *name);
  symbol_versions read_symbol_versions() const;
  std::string section_name(size_t index, const GElf_Shdr &header) const;
  // The string table entry `name`, demangled, as the image's shared name;
  // one demangling per distinct entry.
  Name symbol_name(const char *name);
  bool fits_in_file(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  const std::string &path;
  const uint8_t *data;
  size_t size;
  elf_handle handle;
  std::vector<section_info> sections;
  NameTable names;
  std::unordered_map<const char *, Name> demangled;  // by the entry's place in its table
  Image image;
};

Name elf_reader::symbol_name(const char *name) {
  auto known = demangled.find(name);
  if (known == demangled.end())
    known = demangled.emplace(name, names.intern(demangle(capped(name)))).first;
  return known->second;
}

void elf_reader::check_identity() {
  if (size == 0)
    fail(path, "empty file");
  if (size < 4 || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    std::string magic;
    for (size_t i = 0; i < std::min<size_t>(size, 4); ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
      magic += byte;
    }
    fail(path, "not an ELF file (bad magic " + magic + ")");
  }
  if (size < EI_NIDENT)
    fail(path, "truncated ELF (identification past end of file)");
  const unsigned elf_class = data[EI_CLASS];
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64)
    fail(path, "unsupported ELF class " + std::to_string(elf_class));
  if (data[EI_DATA] != ELFDATA2LSB)
    fail(path, "unsupported byte order (only little-endian)");
  const size_t header_size = elf_class == ELFCLASS32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr);
  if (size < header_size)
    fail(path, "truncated ELF (file header past end of file)");

  const unsigned machine = data[18] | data[19] << 8;
  const bool is_i386 = machine == EM_386 && elf_class == ELFCLASS32;
  const bool is_x86_64 = machine == EM_X86_64 && elf_class == ELFCLASS64;
  const bool is_aarch64 = machine == EM_AARCH64 && elf_class == ELFCLASS64;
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
    fail(path, "unsupported machine " + name + " (only i386, x86-64 and AArch64)");
  }
  image.bitness = is_i386 ? 32 : 64;
  image.machine = is_aarch64 ? Machine::aarch64 : Machine::x86;
}

std::string elf_reader::section_name(size_t index, const GElf_Shdr &header) const {
  size_t names = 0;
  if (elf_getshdrstrndx(handle.elf, &names) == 0 && names != SHN_UNDEF) {
    if (const char *name = elf_strptr(handle.elf, names, header.sh_name))
      return std::string(capped(name));
  }
  return "#" + std::to_string(index);
}

void elf_reader::read_sections() {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(handle.elf, &ehdr))
    fail(path, std::string("bad ELF header (") + elf_errmsg(-1) + ")");
  if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN) {
    const char *kind = ehdr.e_type == ET_REL    ? "a relocatable object"
                       : ehdr.e_type == ET_CORE ? "a core file"
                                                : "of an unknown type";
    fail(path, std::string("not an executable or shared object (") + kind + ")");
  }

  if (ehdr.e_shoff == 0)
    return;
  const size_t entry_size = image.bitness == 32 ? sizeof(Elf32_Shdr) : sizeof(Elf64_Shdr);
  if (ehdr.e_shentsize != entry_size)
    fail(path, "bad section header size " + std::to_string(ehdr.e_shentsize));
  if (!fits_in_file(ehdr.e_shoff, entry_size))
    fail(path, "truncated ELF (section header table past end of file)");
  size_t count = 0;
  if (elf_getshdrnum(handle.elf, &count) != 0)
    fail(path, std::string("bad section header table (") + elf_errmsg(-1) + ")");
  if (count > size / entry_size || !fits_in_file(ehdr.e_shoff, count * entry_size))
    fail(path, "truncated ELF (section header table past end of file)");

  for (size_t i = 1; i < count; ++i) {
    Elf_Scn *scn = elf_getscn(handle.elf, i);
    GElf_Shdr header;
    if (!scn || !gelf_getshdr(scn, &header))
      fail(path, "bad section header #" + std::to_string(i));
    sections.push_back({i, header, section_name(i, header)});
  }

  for (const section_info &section : sections) {
    const GElf_Shdr &header = section.header;
    const bool is_bss = header.sh_type == SHT_NOBITS;
    if (is_bss && (header.sh_flags & SHF_TLS))
      continue;  // .tbss takes no room at its address
    if (!(header.sh_flags & SHF_ALLOC) || header.sh_size == 0)
      continue;
    if (header.sh_addr > max_address || header.sh_size > max_address - header.sh_addr)
      fail(path,
           "segment " + section.name + " at " + hex(header.sh_addr) + " does not fit in 32 bits");
    Segment segment;
    segment.name = section.name;
    segment.start = static_cast<uint32_t>(header.sh_addr);
    segment.size = static_cast<uint32_t>(header.sh_size);
    segment.executable = (header.sh_flags & SHF_EXECINSTR) != 0;
    if (!is_bss) {
      if (!fits_in_file(header.sh_offset, header.sh_size))
        fail(path, "truncated ELF (section " + section.name + " past end of file)");
      segment.data = data + header.sh_offset;
      segment.stored = static_cast<uint32_t>(header.sh_size);
    }
    image.segments.push_back(std::move(segment));
  }
}

void elf_reader::check_program_headers() {
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(handle.elf, &ehdr) || ehdr.e_phnum == 0)
    return;
  const size_t entry_size = image.bitness == 32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
  if (ehdr.e_phentsize != entry_size)
    fail(path, "bad program header size " + std::to_string(ehdr.e_phentsize));
  if (!fits_in_file(ehdr.e_phoff, entry_size))
    fail(path, "truncated ELF (program header table past end of file)");
  // With PN_XNUM the count lives in section 0, which libelf reads.
  size_t count = ehdr.e_phnum;
  if (elf_getphdrnum(handle.elf, &count) != 0)
    fail(path, std::string("bad program header table (") + elf_errmsg(-1) + ")");
  if (count > size / entry_size || !fits_in_file(ehdr.e_phoff, count * entry_size))
    fail(path, "truncated ELF (program header table past end of file)");

  const bool from_program_headers = sections.empty();
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (!gelf_getphdr(handle.elf, static_cast<int>(i), &header))
      fail(path, "bad program header #" + std::to_string(i));
    if (header.p_type != PT_LOAD)
      continue;
    const std::string name = "LOAD#" + std::to_string(i);
    if (header.p_vaddr > max_address || header.p_memsz > max_address - header.p_vaddr)
      fail(path, "segment " + name + " at " + hex(header.p_vaddr) + " does not fit in 32 bits");
    if (!from_program_headers || header.p_memsz == 0)
      continue;
    // Without section headers the loadable segments stand in for the sections.
    const uint64_t file_part = std::min(header.p_filesz, header.p_memsz);
    if (!fits_in_file(header.p_offset, file_part))
      fail(path, "truncated ELF (segment " + name + " past end of file)");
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

void elf_reader::read_relocations() {
  for (const section_info &section : sections) {
    const GElf_Shdr &header = section.header;
    if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA)
      continue;
    Elf_Scn *scn = elf_getscn(handle.elf, section.index);
    Elf_Scn *symbols = elf_getscn(handle.elf, header.sh_link);
    GElf_Shdr symbols_header;
    if (!scn || !symbols || !gelf_getshdr(symbols, &symbols_header))
      continue;
    if (symbols_header.sh_type != SHT_DYNSYM && symbols_header.sh_type != SHT_SYMTAB)
      continue;
    Elf_Data *relocs = elf_getdata(scn, nullptr);
    Elf_Data *symbol_data = elf_getdata(symbols, nullptr);
    if (!relocs || !symbol_data)
      continue;
    const bool with_addend = header.sh_type == SHT_RELA;
    const size_t reloc_size =
        gelf_fsize(handle.elf, with_addend ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    if (reloc_size == 0)
      continue;
    for (size_t i = 0; i < relocs->d_size / reloc_size; ++i) {
      uint64_t offset = 0, info = 0;
      int64_t rela_addend = 0;
      if (with_addend) {
        GElf_Rela rela;
        if (!gelf_getrela(relocs, static_cast<int>(i), &rela))
          break;
        offset = rela.r_offset;
        info = rela.r_info;
        rela_addend = rela.r_addend;
      } else {
        GElf_Rel rel;
        if (!gelf_getrel(relocs, static_cast<int>(i), &rel))
          break;
        offset = rel.r_offset;
        info = rel.r_info;
      }
      // gelf widens every r_info to the 64-bit layout.
      const size_t symbol_index = GELF_R_SYM(info);
      if (symbol_index == 0 && offset <= max_address) {
        add_relative(static_cast<uint32_t>(offset), GELF_R_TYPE(info),
                     with_addend ? std::optional<int64_t>(rela_addend) : std::nullopt);
        continue;
      }
      GElf_Sym symbol;
      if (symbol_index == 0 || offset > max_address ||
          !gelf_getsym(symbol_data, static_cast<int>(symbol_index), &symbol))
        continue;
      const char *name = elf_strptr(handle.elf, symbols_header.sh_link, symbol.st_name);
      if (name && *name)
        image.got_slots.emplace(static_cast<uint32_t>(offset), symbol_name(name));
    }
  }
  std::sort(image.code_pointers.begin(), image.code_pointers.end(),
            [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; });
}

void elf_reader::add_relative(uint32_t at, uint64_t type, std::optional<int64_t> addend) {
  // R_386_RELATIVE and R_X86_64_RELATIVE are both 8; the IRELATIVE ones
  // point at a resolver, which is code too.
  const uint64_t irelative = image.bitness == 64 ? 37 : 42;
  if (type != 8 && type != irelative)
    return;
  image.relocations_mark_pointers = true;
  // REL keeps the addend in the word it relocates.
  const std::optional<uint64_t> value =
      addend ? std::optional<uint64_t>(static_cast<uint64_t>(*addend))
      : image.bitness == 64 ? image.read64(at)
                            : std::optional<uint64_t>(image.read32(at));
  if (!value || *value > max_address)
    return;
  const Segment *segment = image.segment_at(static_cast<uint32_t>(*value));
  if (segment && segment->executable)
    image.code_pointers.push_back({at, static_cast<uint32_t>(*value)});
}

void elf_reader::read_plt() {
  const InstructionSet &set = instruction_set_of(image);
  for (const section_info &section : sections) {
    const GElf_Shdr &header = section.header;
    if (section.name.compare(0, 4, ".plt") != 0 || !(header.sh_flags & SHF_EXECINSTR))
      continue;
    const Segment *segment = image.segment_at(static_cast<uint32_t>(header.sh_addr));
    if (header.sh_addr > max_address || !segment || segment->name != section.name)
      continue;
    const uint32_t step = header.sh_entsize == 8 || header.sh_entsize == 16
                              ? static_cast<uint32_t>(header.sh_entsize)
                              : 16;
    // Only the bytes that the file holds: the work stays bounded by its size.
    const uint32_t start = segment->start;
    const uint32_t end = start + segment->stored;
    for (uint32_t stub = start; stub < end && end - stub >= step; stub += step) {
      const std::optional<uint32_t> slot = set.plt_stub_slot(image, stub);
      if (!slot)
        continue;
      const auto named = image.got_slots.find(*slot);
      if (named != image.got_slots.end())
        image.plt_entries.emplace(stub, named->second);
    }
  }
}

symbol_versions elf_reader::read_symbol_versions() const {
  symbol_versions versions;
  const section_info *definitions = nullptr;
  for (const section_info &section : sections) {
    if (section.header.sh_type == SHT_GNU_versym)
      versions.versym = elf_getdata(elf_getscn(handle.elf, section.index), nullptr);
    else if (section.header.sh_type == SHT_GNU_verdef)
      definitions = &section;
  }
  Elf_Data *data =
      definitions ? elf_getdata(elf_getscn(handle.elf, definitions->index), nullptr) : nullptr;
  if (!versions.versym || !data)
    return {};
  // Each definition links to the next by offset; the count bounds a forged loop.
  size_t offset = 0;
  for (size_t n = 0; n < definitions->header.sh_info && offset < data->d_size; ++n) {
    GElf_Verdef definition;
    GElf_Verdaux first_name;
    if (!gelf_getverdef(data, static_cast<int>(offset), &definition) ||
        !gelf_getverdaux(data, static_cast<int>(offset + definition.vd_aux), &first_name))
      break;
    const char *name = elf_strptr(handle.elf, definitions->header.sh_link, first_name.vda_name);
    if (name && *name && !(definition.vd_flags & VER_FLG_BASE))
      versions.names.emplace(definition.vd_ndx, std::string(capped(name)));
    if (definition.vd_next == 0)
      break;
    offset += definition.vd_next;
  }
  return versions;
}

std::string symbol_versions::suffix(size_t symbol) const {
  GElf_Versym entry;
  if (!versym || !gelf_getversym(versym, static_cast<int>(symbol), &entry))
    return "";
  auto named = names.find(entry & 0x7FFF);
  if (named == names.end())
    return "";
  return ((entry & 0x8000) ? "@" : "@@") + named->second;
}

void elf_reader::add_data_object(const GElf_Sym &symbol, const char *name) {
  if (!name || !*name || symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF ||
      symbol.st_value > max_address)
    return;
  const Segment *segment = image.segment_at(static_cast<uint32_t>(symbol.st_value));
  if (!segment)
    return;
  ImageFunction object;
  object.name = names.intern_c(name);
  object.start = static_cast<uint32_t>(symbol.st_value);
  object.end = static_cast<uint32_t>(
      symbol.st_value + std::min<uint64_t>(symbol.st_size, segment->end() - symbol.st_value));
  image.data_objects.push_back(std::move(object));
}

void elf_reader::read_functions() {
  const section_info *table = nullptr;
  for (const section_info &section : sections)
    if (section.header.sh_type == SHT_SYMTAB) {
      table = &section;
      break;
    }
  if (!table)
    for (const section_info &section : sections)
      if (section.header.sh_type == SHT_DYNSYM) {
        table = &section;
        break;
      }
  if (!table)
    return;
  Elf_Data *symbols = elf_getdata(elf_getscn(handle.elf, table->index), nullptr);
  const size_t symbol_size = gelf_fsize(handle.elf, ELF_T_SYM, 1, EV_CURRENT);
  if (!symbols || symbol_size == 0)
    return;

  const symbol_versions versions =
      table->header.sh_type == SHT_DYNSYM ? read_symbol_versions() : symbol_versions{};
  std::vector<symbol_candidate> candidates;
  for (size_t i = 1; i < symbols->d_size / symbol_size; ++i) {
    GElf_Sym symbol;
    if (!gelf_getsym(symbols, static_cast<int>(i), &symbol))
      break;
    const int type = GELF_ST_TYPE(symbol.st_info);
    if (type == STT_OBJECT)
      add_data_object(symbol, elf_strptr(handle.elf, table->header.sh_link, symbol.st_name));
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_size == 0 ||
        symbol.st_shndx == SHN_UNDEF || symbol.st_value > max_address)
      continue;
    const uint32_t start = static_cast<uint32_t>(symbol.st_value);
    const Segment *segment = image.segment_at(start);
    if (!segment || !segment->executable)
      continue;
    const char *name = elf_strptr(handle.elf, table->header.sh_link, symbol.st_name);
    if (!name || !*name)
      continue;
    // A size past the segment's end (up to 2^64 - 1) stops at the end, never wraps.
    const uint64_t room = static_cast<uint64_t>(segment->end()) - symbol.st_value;
    const uint64_t end = symbol.st_value + std::min<uint64_t>(symbol.st_size, room);
    const int binding = GELF_ST_BIND(symbol.st_info);
    const int rank = binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
    // `name@@VERSION` (the default version) answers to its bare name too;
    // `name@VERSION` only by its full one. The static linker writes the
    // version into .symtab names; .dynsym keeps it in .gnu.version.
    std::string_view bare = capped(name);
    std::string version = versions.suffix(i);
    const size_t at = bare.find('@');
    if (at != std::string_view::npos && at > 0) {
      version = std::string(bare.substr(at));
      bare = bare.substr(0, at);
    }
    const Name plain = version.empty() ? symbol_name(name) : names.intern(demangle(bare));
    if (version.empty() || version.compare(0, 2, "@@") == 0)
      candidates.push_back({start, static_cast<uint32_t>(end), plain, rank});
    if (!version.empty())
      candidates.push_back({start, static_cast<uint32_t>(end), names.intern(plain + version), rank});
  }

  std::stable_sort(
      image.data_objects.begin(), image.data_objects.end(),
      [](const ImageFunction &a, const ImageFunction &b) { return a.start < b.start; });
  image.data_objects.erase(std::unique(image.data_objects.begin(), image.data_objects.end(),
                                       [](const ImageFunction &a, const ImageFunction &b) {
                                         return a.start == b.start;
                                       }),
                           image.data_objects.end());
  std::sort(candidates.begin(), candidates.end(),
            [](const symbol_candidate &a, const symbol_candidate &b) {
              return named_before(a.start, a.name, a.rank_binding, b.start, b.name, b.rank_binding);
            });
  function_builder functions(image.functions);
  for (const symbol_candidate &candidate : candidates) {
    ImageFunction &function = functions.add(candidate.start, candidate.name);
    function.end = std::max(function.end, candidate.end);
    // Without .symtab, what names the functions is the table of the exports.
    function.source = table->header.sh_type == SHT_DYNSYM ? FunctionSource::export_table
                                                          : FunctionSource::symbol;
  }
}

Image elf_reader::load() {
  image.path = path;
  image.format = "ELF";
  check_identity();
  elf_version(EV_CURRENT);
  // libelf only reads the buffer (ELF_C_READ_MMAP without write-back).
  handle.elf = elf_memory(const_cast<char *>(reinterpret_cast<const char *>(data)), size);
  if (!handle.elf || elf_kind(handle.elf) != ELF_K_ELF)
    fail(path, std::string("bad ELF file (") + elf_errmsg(-1) + ")");
  read_sections();
  check_program_headers();
  std::sort(image.segments.begin(), image.segments.end(),
            [](const Segment &a, const Segment &b) { return a.start < b.start; });
  // Sections overlap only in a malformed file; the first one keeps the addresses.
  std::vector<Segment> disjoint;
  for (Segment &segment : image.segments)
    if (disjoint.empty() || segment.start >= disjoint.back().end())
      disjoint.push_back(std::move(segment));
  image.segments = std::move(disjoint);
  // After the segments, so that a whole image above 4 GiB is named by one of them.
  GElf_Ehdr ehdr;
  if (gelf_getehdr(handle.elf, &ehdr) && ehdr.e_entry > max_address)
    fail(path, "entry point " + hex(ehdr.e_entry) + " does not fit in 32 bits");
  image.entry = static_cast<uint32_t>(ehdr.e_entry);
  read_relocations();
  read_plt();
  read_functions();
  return std::move(image);
}

}  // namespace

Image load_elf_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file) {
  Image image = elf_reader(name, file->data(), file->size()).load();
  image.file = std::move(file);
  return image;
}

Image load_elf_bytes(const std::string &name, const uint8_t *data, size_t size) {
  return load_elf_file(name, std::make_shared<const std::vector<uint8_t>>(data, data + size));
}

Image load_elf(const std::string &path) { return load_elf_file(path, read_file_bytes(path)); }

}  // namespace sim
