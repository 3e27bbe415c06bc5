#include "pe_image.hpp"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "function_builder.hpp"

#include "pe_rebase.hpp"

namespace sim {

namespace {

using llvm::object::COFFObjectFile;
using llvm::object::COFFSymbolRef;
using llvm::object::coff_section;

constexpr uint64_t address_space = uint64_t(1) << 32;

[[noreturn]] void fail(const std::string &path, const std::string &reason) {
  throw load_error(path + ": " + reason);
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string message_of(llvm::Error error) {
  std::string text = llvm::toString(std::move(error));
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string machine_name(unsigned machine) {
  switch (machine) {
    case llvm::COFF::IMAGE_FILE_MACHINE_ARM:
    case llvm::COFF::IMAGE_FILE_MACHINE_ARMNT:
    case llvm::COFF::IMAGE_FILE_MACHINE_THUMB:
      return "ARM";
    case llvm::COFF::IMAGE_FILE_MACHINE_ARM64:
      return "AArch64";
    case llvm::COFF::IMAGE_FILE_MACHINE_IA64:
      return "IA-64";
    case llvm::COFF::IMAGE_FILE_MACHINE_POWERPC:
      return "PowerPC";
    case llvm::COFF::IMAGE_FILE_MACHINE_R4000:
      return "MIPS";
    default:
      return hex(machine);
  }
}

// MinGW's i386 C++ names carry the C prefix before the Itanium one (`__Z`).
std::string demangle(const std::string &name, int bitness) {
  if (name.size() > max_name_length)
    return name;
  const std::string mangled = bitness == 32 && name.compare(0, 3, "__Z") == 0 ? name.substr(1) : name;
  int status = 0;
  char *plain = nullptr;
  if (mangled.compare(0, 2, "_Z") == 0)
    plain = llvm::itaniumDemangle(mangled.c_str(), nullptr, nullptr, &status);
  else if (mangled[0] == '?')
    plain = llvm::microsoftDemangle(mangled.c_str(), nullptr, nullptr, nullptr, &status);
  std::unique_ptr<char, void (*)(void *)> owned(plain, std::free);
  return status == 0 && plain ? std::string(plain) : name;
}

// Where a name comes from, best first when several name one address.
enum name_rank { external_symbol, exported_name, static_symbol, entry_point };

struct symbol_candidate {
  uint32_t start;
  Name name;
  int rank;
};

FunctionSource source_of(int rank) {
  return rank == exported_name ? FunctionSource::export_table
         : rank == entry_point ? FunctionSource::entry
                               : FunctionSource::symbol;
}

// The header fields both optional header layouts share.
struct optional_header {
  uint64_t image_base;
  uint32_t size_of_image;
  uint32_t entry_rva;
  size_t image_base_at;  // the file offset of the ImageBase field
};

// LLVM owns the headers, the section table and the COFF symbol table; the
// directories inside the image (imports, exports) are read through the Image
// being built, whose reads are bounded by the sections' bytes in the file.
class pe_reader {
 public:
  pe_reader(const std::string &path, std::shared_ptr<const std::vector<uint8_t>> file,
            const PeLoadOptions &options)
      : path(path), file(std::move(file)), data(this->file->data()), size(this->file->size()),
        options(options) {}

  Image load();

 private:
  struct section_info {
    const coff_section *header;
    std::string name;
    const Segment *segment = nullptr;  // set once the segments are sorted
  };

  void check_identity();
  optional_header open();
  void read_section_table();
  // A copy of the file with its base relocations applied and its header's
  // ImageBase set for the image's base; the reads that follow see the copy.
  void rebase(const optional_header &header);
  void read_sections();
  void read_imports();
  void read_thunks();
  void read_base_relocations();
  void read_functions(uint32_t entry_rva);
  void add_symbols(std::vector<symbol_candidate> &candidates);
  void add_exports(std::vector<symbol_candidate> &candidates);
  // A COFF symbol in a section that holds no code: a data object of the
  // image (image.data_objects), sized by finish_data_symbols.
  void add_data_symbol(const COFFSymbolRef &symbol, const section_info &section, uint32_t aux);
  void finish_data_symbols();

  // image base + rva, failing with "WHAT at 0x... is outside the image" when
  // it leaves the 32-bit address space.
  uint32_t address_of(uint64_t rva, const char *what) const;
  uint32_t read_u32(uint32_t ea, const char *what) const;
  uint16_t read_u16(uint32_t ea, const char *what) const;
  // The NUL-terminated string at ea (cut at max_name_length), shared.
  Name read_name(uint32_t ea, const char *what);
  // The name demangled, shared; one demangling per distinct name.
  Name demangled(const Name &name);
  [[noreturn]] void outside(uint32_t ea, const char *what) const {
    fail(path, std::string(what) + " at " + hex(ea) + " is outside the image");
  }

  const std::string &path;
  std::shared_ptr<const std::vector<uint8_t>> file;
  std::shared_ptr<const std::vector<uint8_t>> linked_file;  // when rebased: the file as read
  const uint8_t *data;
  size_t size;
  PeLoadOptions options;
  std::unique_ptr<COFFObjectFile> coff;
  uint64_t image_base = 0;
  std::vector<section_info> sections;  // in section table order
  NameTable shared_names;
  std::unordered_map<const std::string *, Name> demangled_names;  // by the raw name's text
  Image image;
};

void pe_reader::check_identity() {
  if (size == 0)
    fail(path, "empty file");
  if (size < 2 || data[0] != 'M' || data[1] != 'Z')
    fail(path, "not a PE file (no MZ header)");
  // LLVM reads the signature at e_lfanew without checking it against the file.
  llvm::object::dos_header dos;
  if (size < sizeof dos)
    fail(path, "truncated PE (DOS header past end of file)");
  std::memcpy(&dos, data, sizeof dos);
  const uint32_t pe_offset = dos.AddressOfNewExeHeader;
  if (pe_offset > size || size - pe_offset < sizeof llvm::COFF::PEMagic)
    fail(path, "truncated PE (e_lfanew " + hex(pe_offset) + " past end of file)");
  if (std::memcmp(data + pe_offset, llvm::COFF::PEMagic, sizeof llvm::COFF::PEMagic) != 0)
    fail(path, "not a PE file (no PE signature at e_lfanew " + hex(pe_offset) + ")");
}

optional_header pe_reader::open() {
  const llvm::StringRef bytes(reinterpret_cast<const char *>(data), size);
  llvm::Expected<std::unique_ptr<COFFObjectFile>> opened =
      COFFObjectFile::create(llvm::MemoryBufferRef(bytes, path));
  if (!opened)
    fail(path, "bad PE file (" + message_of(opened.takeError()) + ")");
  coff = std::move(*opened);

  optional_header header{};
  const unsigned machine = coff->getMachine();
  if (const llvm::object::pe32_header *pe32 = coff->getPE32Header()) {
    if (machine != llvm::COFF::IMAGE_FILE_MACHINE_I386)
      fail(path, machine == llvm::COFF::IMAGE_FILE_MACHINE_AMD64
                     ? std::string("unsupported machine x86-64 in a PE32 header")
                     : "unsupported machine " + machine_name(machine) + " (only i386 and x86-64)");
    image.bitness = 32;
    header = {pe32->ImageBase, pe32->SizeOfImage, pe32->AddressOfEntryPoint,
              static_cast<size_t>(reinterpret_cast<const uint8_t *>(&pe32->ImageBase) - data)};
  } else if (const llvm::object::pe32plus_header *pe64 = coff->getPE32PlusHeader()) {
    if (machine != llvm::COFF::IMAGE_FILE_MACHINE_AMD64)
      fail(path, machine == llvm::COFF::IMAGE_FILE_MACHINE_I386
                     ? std::string("unsupported machine i386 in a PE32+ header")
                     : "unsupported machine " + machine_name(machine) + " (only i386 and x86-64)");
    image.bitness = 64;
    header = {pe64->ImageBase, pe64->SizeOfImage, pe64->AddressOfEntryPoint,
              static_cast<size_t>(reinterpret_cast<const uint8_t *>(&pe64->ImageBase) - data)};
  } else {
    fail(path, "not an executable or DLL (no optional header)");
  }
  image.linked_base = header.image_base;
  image_base = choose_pe_base(header.image_base, header.size_of_image,
                              (coff->getCharacteristics() & llvm::COFF::IMAGE_FILE_DLL) != 0,
                              options.base, path);
  image.image_base = static_cast<uint32_t>(image_base);
  return header;
}

void pe_reader::rebase(const optional_header &header) {
  std::vector<PeSection> layout;
  for (const section_info &section : sections) {
    const coff_section &h = *section.header;
    layout.push_back({h.VirtualAddress, h.VirtualSize ? h.VirtualSize : h.SizeOfRawData,
                      h.SizeOfRawData, h.PointerToRawData});
  }
  PeMove move;
  move.linked = header.image_base;
  move.base = static_cast<uint32_t>(image_base);
  move.image_base_at = header.image_base_at;
  move.image_base_width = static_cast<size_t>(image.bitness / 8);
  if (const llvm::object::data_directory *directory =
          coff->getDataDirectory(llvm::COFF::BASE_RELOCATION_TABLE)) {
    move.relocations_rva = directory->RelativeVirtualAddress;
    move.relocations_size = directory->Size;
  }
  std::shared_ptr<const std::vector<uint8_t>> copy =
      moved_file(data, size, layout, move, path, &image.moved_addresses);
  // LLVM's view of the headers stays on the file as read.
  linked_file = std::move(file);
  file = std::move(copy);
  data = file->data();
}

void pe_reader::read_section_table() {
  const uint32_t count = coff->getNumberOfSections();
  for (uint32_t i = 1; i <= count; ++i) {
    llvm::Expected<const coff_section *> section = coff->getSection(static_cast<int32_t>(i));
    if (!section)
      fail(path, "bad section header #" + std::to_string(i) + " (" +
                     message_of(section.takeError()) + ")");
    llvm::Expected<llvm::StringRef> name = coff->getSectionName(*section);
    if (!name)
      fail(path, "bad name of section #" + std::to_string(i) + " (" +
                     message_of(name.takeError()) + ")");
    sections.push_back({*section, name->substr(0, max_name_length).str()});
  }
}

void pe_reader::read_sections() {
  for (const section_info &section : sections) {
    const coff_section &header = *section.header;
    const uint32_t extent = header.VirtualSize ? header.VirtualSize : header.SizeOfRawData;
    if (extent == 0)
      continue;
    const uint64_t start = image_base + header.VirtualAddress;
    if (start >= address_space || extent > address_space - start)
      fail(path, "section " + section.name + " at " + hex(start) + " does not fit in 32 bits");
    Segment segment;
    segment.name = section.name;
    segment.start = static_cast<uint32_t>(start);
    segment.size = extent;
    segment.executable = (header.Characteristics & (llvm::COFF::IMAGE_SCN_MEM_EXECUTE |
                                                    llvm::COFF::IMAGE_SCN_CNT_CODE)) != 0;
    const uint32_t stored = std::min(static_cast<uint32_t>(header.SizeOfRawData), extent);
    if (stored > 0) {
      if (header.PointerToRawData > size || stored > size - header.PointerToRawData)
        fail(path, "truncated PE (section " + section.name + " past end of file)");
      segment.data = data + header.PointerToRawData;
      segment.stored = stored;
    }
    image.segments.push_back(std::move(segment));
  }
  std::sort(image.segments.begin(), image.segments.end(),
            [](const Segment &a, const Segment &b) { return a.start < b.start; });
  // Sections overlap only in a malformed file; the first one keeps the addresses.
  std::vector<Segment> disjoint;
  for (Segment &segment : image.segments)
    if (disjoint.empty() || segment.start >= disjoint.back().end())
      disjoint.push_back(std::move(segment));
  image.segments = std::move(disjoint);
  for (section_info &section : sections) {
    const Segment *segment =
        image.segment_at(static_cast<uint32_t>(image_base + section.header->VirtualAddress));
    if (segment && segment->name == section.name)
      section.segment = segment;
  }
}

uint32_t pe_reader::address_of(uint64_t rva, const char *what) const {
  const uint64_t ea = image_base + rva;
  if (ea >= address_space)
    fail(path, std::string(what) + " at " + hex(ea) + " is outside the image");
  return static_cast<uint32_t>(ea);
}

uint32_t pe_reader::read_u32(uint32_t ea, const char *what) const {
  const std::optional<uint32_t> value = image.read32(ea);
  if (!value)
    outside(ea, what);
  return *value;
}

uint16_t pe_reader::read_u16(uint32_t ea, const char *what) const {
  uint8_t b[2];
  if (!image.read(ea, b, sizeof b))
    outside(ea, what);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

Name pe_reader::read_name(uint32_t ea, const char *what) {
  const Segment *segment = image.segment_at(ea);
  if (!segment)
    outside(ea, what);
  const uint32_t offset = ea - segment->start;
  // Past the file's bytes the section reads as zero, which ends the string.
  if (offset >= segment->stored)
    return Name();
  return shared_names.intern_c(reinterpret_cast<const char *>(segment->data) + offset,
                        segment->stored - offset);
}

Name pe_reader::demangled(const Name &name) {
  auto known = demangled_names.find(&name.str());
  if (known == demangled_names.end()) {
    const std::string plain = demangle(name, image.bitness);
    known = demangled_names.emplace(&name.str(), plain == name.str() ? name : shared_names.intern(plain)).first;
  }
  return known->second;
}

void pe_reader::read_imports() {
  const llvm::object::data_directory *directory =
      coff->getDataDirectory(llvm::COFF::IMPORT_TABLE);
  if (!directory || directory->RelativeVirtualAddress == 0)
    return;
  const uint32_t table = address_of(directory->RelativeVirtualAddress, "import directory");
  const uint32_t pointer_size = image.bitness / 8;
  // The top bit of a lookup entry marks an import by ordinal.
  const uint64_t ordinal_flag = uint64_t(1) << (image.bitness - 1);
  // Every descriptor and every slot takes room in the file: a count past that
  // is a forged table, however the sections map it.
  const size_t max_descriptors = size / sizeof(llvm::object::coff_import_directory_table_entry);
  size_t slots_left = size / pointer_size;
  for (size_t n = 0;; ++n) {
    if (n > max_descriptors)
      fail(path, "import directory at " + hex(table) + " has no end");
    llvm::object::coff_import_directory_table_entry entry;
    const uint64_t at = table + uint64_t(n) * sizeof entry;
    if (at >= address_space)
      fail(path, "import directory at " + hex(table) + " runs past 4 GiB");
    if (!image.read(static_cast<uint32_t>(at), &entry, sizeof entry))
      outside(static_cast<uint32_t>(at), "import directory");
    if (entry.isNull())
      break;
    const Name module = shared_names.intern(
        lower(read_name(address_of(entry.NameRVA, "import module name"), "import module name")));
    const uint32_t lookup = address_of(
        entry.ImportLookupTableRVA ? entry.ImportLookupTableRVA : entry.ImportAddressTableRVA,
        "import lookup table");
    const uint32_t slots = address_of(entry.ImportAddressTableRVA, "import address table");
    for (uint64_t i = 0;; ++i) {
      if (slots_left-- == 0)
        fail(path, "import tables of " + module + " list more entries than the file holds");
      const uint64_t thunk_at = lookup + i * pointer_size;
      const uint64_t slot = slots + i * pointer_size;
      if (thunk_at >= address_space || slot >= address_space)
        fail(path, "import table of " + module + " runs past 4 GiB");
      uint64_t thunk = 0;
      if (!image.read(static_cast<uint32_t>(thunk_at), &thunk, pointer_size))
        outside(static_cast<uint32_t>(thunk_at), "import lookup table");
      if (thunk == 0)
        break;
      Name name;
      if (thunk & ordinal_flag) {
        name = shared_names.intern(module + "!#" + std::to_string(thunk & 0xFFFF));
      } else {
        // A hint (two bytes) before the name.
        const uint32_t hint = address_of(static_cast<uint32_t>(thunk & 0x7FFFFFFF), "import name");
        if (hint > UINT32_MAX - 2)
          outside(hint, "import name");
        name = read_name(hint + 2, "import name");
        if (name.empty())
          name = shared_names.intern(module + "!#?");
      }
      image.got_slots[static_cast<uint32_t>(slot)] = name;
      image.import_modules[static_cast<uint32_t>(slot)] = module;
    }
  }
}

void pe_reader::read_thunks() {
  if (image.got_slots.empty())
    return;
  // `jmp [slot]`: FF 25 with an absolute address (i386) or one relative to the
  // next instruction (x86-64). One pass over the code the file holds.
  for (const Segment &segment : image.segments) {
    if (!segment.executable || segment.stored < 6)
      continue;
    const uint8_t *code = segment.data;
    const uint8_t *last = code + segment.stored - 6;
    for (const uint8_t *at = code; at <= last; ++at) {
      at = static_cast<const uint8_t *>(std::memchr(at, 0xFF, static_cast<size_t>(last - at) + 1));
      if (!at)
        break;
      if (at[1] != 0x25)
        continue;
      const uint32_t operand = uint32_t(at[2]) | uint32_t(at[3]) << 8 | uint32_t(at[4]) << 16 |
                               uint32_t(at[5]) << 24;
      const uint32_t ea = segment.start + static_cast<uint32_t>(at - code);
      const uint64_t slot = image.bitness == 32
                                ? operand
                                : uint64_t(ea) + 6 + static_cast<int64_t>(static_cast<int32_t>(operand));
      if (slot >= address_space)
        continue;
      const auto named = image.got_slots.find(static_cast<uint32_t>(slot));
      if (named != image.got_slots.end())
        image.plt_entries.emplace(ea, named->second);
    }
  }
}

void pe_reader::add_symbols(std::vector<symbol_candidate> &candidates) {
  // Only the records that the file holds: a forged count or table offset must
  // not send the reads past its end.
  const uint64_t table = coff->getPointerToSymbolTable();
  const uint64_t entry = coff->getSymbolTableEntrySize();
  if (table == 0 || entry == 0 || table >= size)
    return;
  const uint64_t count = std::min<uint64_t>(coff->getNumberOfSymbols(), (size - table) / entry);
  for (uint64_t i = 0; i < count; ++i) {
    llvm::Expected<COFFSymbolRef> symbol = coff->getSymbol(static_cast<uint32_t>(i));
    if (!symbol) {
      llvm::consumeError(symbol.takeError());
      break;
    }
    // Auxiliary records follow their symbol; skip them with it.
    const uint32_t aux = symbol->getNumberOfAuxSymbols();
    i += aux;
    const int32_t section_number = symbol->getSectionNumber();
    if (section_number <= 0 || static_cast<size_t>(section_number) > sections.size())
      continue;
    const section_info &section = sections[static_cast<size_t>(section_number) - 1];
    if (!section.segment)
      continue;
    if (!section.segment->executable) {
      add_data_symbol(*symbol, section, aux);
      continue;
    }
    const uint8_t storage = symbol->getStorageClass();
    const bool is_function = symbol->getComplexType() == llvm::COFF::IMAGE_SYM_DTYPE_FUNCTION;
    const bool external = storage == llvm::COFF::IMAGE_SYM_CLASS_EXTERNAL;
    const bool label_class = storage == llvm::COFF::IMAGE_SYM_CLASS_LABEL;
    if (!external && !label_class && storage != llvm::COFF::IMAGE_SYM_CLASS_STATIC)
      continue;
    // A static symbol with auxiliary records and no function type names a
    // section: in code, where a piece of it starts (one object's text, one
    // routine's section); a label without a name of its own.
    const bool names_section = !is_function && !external && aux > 0;
    const uint64_t start =
        image_base + uint64_t(section.header->VirtualAddress) + symbol->getValue();
    if (start >= address_space || !section.segment->contains(static_cast<uint32_t>(start)))
      continue;
    llvm::Expected<llvm::StringRef> name = coff->getSymbolName(*symbol);
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if (names_section && !name->empty()) {
      ImageFunction piece;
      piece.name = name->str();
      piece.start = static_cast<uint32_t>(start);
      image.code_labels.push_back(std::move(piece));
      continue;
    }
    // Section names (".text" without its auxiliary record, as import
    // libraries' thunks have them) and local labels name no function.
    if (name->empty() || name->front() == '.')
      continue;
    // An untyped label (an assembler routine, a list of pointers, MinGW's
    // `__fuN_` marks of pseudo-relocations inside instructions) is a name.
    if (!is_function || label_class) {
      ImageFunction label;
      label.name = demangled(shared_names.intern(*name));
      label.start = static_cast<uint32_t>(start);
      image.code_labels.push_back(std::move(label));
      continue;
    }
    candidates.push_back({static_cast<uint32_t>(start), demangled(shared_names.intern(*name)),
                          external ? external_symbol : static_symbol});
  }
  finish_data_symbols();
}

void pe_reader::add_data_symbol(const COFFSymbolRef &symbol, const section_info &section,
                                uint32_t aux) {
  const uint8_t storage = symbol.getStorageClass();
  // Section symbols (with their auxiliary records) name no object.
  if (aux > 0 || (storage != llvm::COFF::IMAGE_SYM_CLASS_EXTERNAL &&
                  storage != llvm::COFF::IMAGE_SYM_CLASS_STATIC))
    return;
  const uint64_t start = image_base + uint64_t(section.header->VirtualAddress) + symbol.getValue();
  if (start >= address_space || !section.segment->contains(static_cast<uint32_t>(start)))
    return;
  llvm::Expected<llvm::StringRef> name = coff->getSymbolName(symbol);
  if (!name) {
    llvm::consumeError(name.takeError());
    return;
  }
  if (name->empty() || name->front() == '.')
    return;
  ImageFunction object;
  object.name = demangled(shared_names.intern(*name));
  object.start = static_cast<uint32_t>(start);
  object.end = section.segment->end();
  image.data_objects.push_back(std::move(object));
}

void pe_reader::finish_data_symbols() {
  std::vector<ImageFunction> &objects = image.data_objects;
  // The first the table lists at a start names it.
  std::stable_sort(objects.begin(), objects.end(),
                   [](const ImageFunction &a, const ImageFunction &b) { return a.start < b.start; });
  objects.erase(std::unique(objects.begin(), objects.end(),
                            [](const ImageFunction &a, const ImageFunction &b) { return a.start == b.start; }),
                objects.end());
  // COFF symbols have no size: an object runs to the next one in its segment.
  for (size_t i = 0; i + 1 < objects.size(); ++i)
    objects[i].end = std::min(objects[i].end, objects[i + 1].start);
}

void pe_reader::add_exports(std::vector<symbol_candidate> &candidates) {
  const llvm::object::data_directory *directory =
      coff->getDataDirectory(llvm::COFF::EXPORT_TABLE);
  if (!directory || directory->RelativeVirtualAddress == 0)
    return;
  const uint32_t table = address_of(directory->RelativeVirtualAddress, "export directory");
  llvm::object::export_directory_table_entry header;
  if (!image.read(table, &header, sizeof header))
    outside(table, "export directory");
  const uint32_t functions = header.AddressTableEntries;
  const uint32_t names = header.NumberOfNamePointers;
  if (functions > size / 4 || names > size / 4)
    fail(path, "export directory at " + hex(table) + " lists " +
                   std::to_string(std::max(functions, names)) +
                   " entries, more than the file holds");
  const uint64_t forwarders_start = directory->RelativeVirtualAddress;
  const uint64_t forwarders_end = forwarders_start + directory->Size;
  const uint32_t addresses = address_of(header.ExportAddressTableRVA, "export address table");
  auto function_start = [&](uint32_t index) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t(addresses) + uint64_t(index) * 4;
    if (at >= address_space)
      outside(addresses, "export address table");
    const uint32_t rva = read_u32(static_cast<uint32_t>(at), "export address table");
    // An address inside the export directory names another DLL's function.
    if (rva == 0 || (rva >= forwarders_start && rva < forwarders_end))
      return std::nullopt;
    const uint64_t ea = image_base + rva;
    const Segment *segment = ea < address_space ? image.segment_at(static_cast<uint32_t>(ea)) : nullptr;
    if (!segment || !segment->executable)
      return std::nullopt;
    return static_cast<uint32_t>(ea);
  };

  std::vector<bool> named(functions, false);
  if (names > 0) {
    const uint32_t name_table = address_of(header.NamePointerRVA, "export name table");
    const uint32_t ordinal_table = address_of(header.OrdinalTableRVA, "export ordinal table");
    for (uint32_t j = 0; j < names; ++j) {
      const uint64_t name_at = uint64_t(name_table) + uint64_t(j) * 4;
      const uint64_t ordinal_at = uint64_t(ordinal_table) + uint64_t(j) * 2;
      if (name_at >= address_space || ordinal_at >= address_space)
        fail(path, "export name table at " + hex(name_table) + " runs past 4 GiB");
      const uint16_t index = read_u16(static_cast<uint32_t>(ordinal_at), "export ordinal table");
      const uint32_t name_rva = read_u32(static_cast<uint32_t>(name_at), "export name table");
      if (index >= functions)
        continue;
      named[index] = true;
      const std::optional<uint32_t> start = function_start(index);
      const Name name = read_name(address_of(name_rva, "export name"), "export name");
      if (start && !name.empty())
        candidates.push_back({*start, demangled(name), exported_name});
    }
  }
  for (uint32_t index = 0; index < functions; ++index) {
    if (named[index])
      continue;
    if (const std::optional<uint32_t> start = function_start(index))
      candidates.push_back(
          {*start, shared_names.intern("ordinal_" + std::to_string(uint64_t(header.OrdinalBase) + index)),
           exported_name});
  }
}

void pe_reader::read_functions(uint32_t entry_rva) {
  std::vector<symbol_candidate> candidates;
  add_symbols(candidates);
  add_exports(candidates);
  if (entry_rva != 0) {
    image.entry = address_of(entry_rva, "entry point");
    const Segment *segment = image.segment_at(image.entry);
    const bool named = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const symbol_candidate &c) { return c.start == image.entry; });
    if (segment && segment->executable && !named)
      candidates.push_back({image.entry, "start", entry_point});
  }

  std::sort(candidates.begin(), candidates.end(),
            [](const symbol_candidate &a, const symbol_candidate &b) {
              return named_before(a.start, a.name, a.rank, b.start, b.name, b.rank);
            });
  std::stable_sort(image.code_labels.begin(), image.code_labels.end(),
                   [](const ImageFunction &a, const ImageFunction &b) { return a.start < b.start; });
  function_builder functions(image.functions);
  for (const symbol_candidate &candidate : candidates) {
    bool added = false;
    ImageFunction &function = functions.add(candidate.start, candidate.name, &added);
    function.source = added ? source_of(candidate.rank) : std::min(function.source, source_of(candidate.rank));
  }
  // No sizes in PE symbols: a function runs up to the next one in its section.
  for (size_t k = 0; k < image.functions.size(); ++k) {
    ImageFunction &function = image.functions[k];
    function.end = image.segment_at(function.start)->end();
    if (k + 1 < image.functions.size() && image.functions[k + 1].start < function.end)
      function.end = image.functions[k + 1].start;
  }
}

void pe_reader::read_base_relocations() {
  const llvm::object::data_directory *directory =
      coff->getDataDirectory(llvm::COFF::BASE_RELOCATION_TABLE);
  if (!directory || directory->RelativeVirtualAddress == 0 || directory->Size == 0)
    return;
  image.relocations_mark_pointers = true;
  const uint64_t table = image_base + directory->RelativeVirtualAddress;
  const Segment *segment = table < address_space ? image.segment_at(static_cast<uint32_t>(table))
                                                 : nullptr;
  if (!segment || table - segment->start >= segment->stored)
    return;
  // The table as far as the file holds it; a block that does not fit ends the walk.
  const size_t offset = static_cast<size_t>(table - segment->start);
  const size_t stored = std::min<size_t>(directory->Size, segment->stored - offset);
  for (const BaseRelocation &entry : base_relocations(segment->data + offset, stored, nullptr)) {
    const uint64_t where = image_base + entry.rva;
    // The types that set a whole pointer.
    if ((entry.type != RELOCATION_HIGHLOW && entry.type != RELOCATION_DIR64) ||
        where >= address_space - 8)
      continue;
    const std::optional<uint64_t> value =
        entry.type == RELOCATION_DIR64
            ? image.read64(static_cast<uint32_t>(where))
            : std::optional<uint64_t>(image.read32(static_cast<uint32_t>(where)));
    if (!value || *value >= address_space)
      continue;
    const Segment *target = image.segment_at(static_cast<uint32_t>(*value));
    if (target && target->executable)
      image.code_pointers.push_back({static_cast<uint32_t>(where), static_cast<uint32_t>(*value)});
  }
  std::sort(image.code_pointers.begin(), image.code_pointers.end(),
            [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; });
}

Image pe_reader::load() {
  image.path = path;
  image.format = "PE";
  check_identity();
  const optional_header header = open();
  read_section_table();
  if (image_base != header.image_base)
    rebase(header);
  read_sections();
  read_imports();
  read_thunks();
  read_base_relocations();
  read_functions(header.entry_rva);
  image.file = std::move(file);
  return std::move(image);
}

}  // namespace

Image load_pe_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file,
                   const PeLoadOptions &options) {
  return pe_reader(name, std::move(file), options).load();
}

Image load_pe_bytes(const std::string &name, const uint8_t *data, size_t size,
                    const PeLoadOptions &options) {
  return load_pe_file(name, std::make_shared<const std::vector<uint8_t>>(data, data + size), options);
}

Image load_pe(const std::string &path, const PeLoadOptions &options) {
  return load_pe_file(path, read_file_bytes(path), options);
}

}  // namespace sim
