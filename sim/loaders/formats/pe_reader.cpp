/*
 * Turns a PE file into an Image in steps whose order matters. check_identity tests the headers
 * before open gives them to LLVM and settles the base; the section table comes next because rebase
 * needs its layout, and rebase replaces the bytes before read_sections points segments into them.
 * Imports follow, then the parts that can run side by side, and last the functions are built while
 * the reader's tables are freed. Failures leave through fail_load as exceptions.
 */
#include "pe_reader.hpp"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "parallel_jobs.hpp"
#include "pe_rebase.hpp"

namespace sim {

using llvm::object::COFFObjectFile;
using llvm::object::coff_section;

// toString consumes the error, which LLVM requires before it is destroyed. The first letter is
// lowered because the text goes inside a longer message.
std::string pe_message_of(llvm::Error error) {
  std::string text = llvm::toString(std::move(error));
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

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
      return hex_text(machine);
  }
}

// MinGW's i386 C++ names carry the C prefix before the Itanium one (`__Z`).
bool itanium_with_c_prefix(const std::string &name, int bitness) {
  // Limited to 32 bits, so on x86-64 a name in "__Z" is not taken for a mangled one.
  return bitness == 32 && name.compare(0, 3, "__Z") == 0;
}

}  // namespace

bool pe_looks_mangled(const std::string &name, int bitness) {
  return name.compare(0, 2, "_Z") == 0 || (!name.empty() && name[0] == '?') ||
         itanium_with_c_prefix(name, bitness);
}

// On i386 "__Z3foov" loses one underscore and becomes "foo()". A name that is too long, not
// mangled or not accepted by the demangler comes back unchanged, with its prefix.
std::string pe_demangled(const std::string &name, int bitness) {
  if (name.size() > max_name_length)
    return name;
  const std::string mangled = itanium_with_c_prefix(name, bitness) ? name.substr(1) : name;
  int status = 0;
  char *plain = nullptr;
  if (mangled.compare(0, 2, "_Z") == 0)
    plain = llvm::itaniumDemangle(mangled.c_str(), nullptr, nullptr, &status);
  else if (mangled[0] == '?')
    plain = llvm::microsoftDemangle(mangled.c_str(), nullptr, nullptr, nullptr, &status);
  // Both demanglers return a malloc'ed buffer, so it is released with free rather than delete.
  std::unique_ptr<char, void (*)(void *)> owned(plain, std::free);
  // status is still 0 when neither demangler ran, so the null test is what keeps a plain name.
  return status == 0 && plain ? std::string(plain) : name;
}

void pe_reader::check_identity() {
  if (size == 0)
    fail_load(path, "empty file");
  if (size < 2 || data[0] != 'M' || data[1] != 'Z')
    fail_load(path, "not a PE file (no MZ header)");
  // LLVM reads the signature at e_lfanew without checking it against the file.
  llvm::object::dos_header dos;
  if (size < sizeof dos)
    fail_load(path, "truncated PE (DOS header past end of file)");
  // Copied out rather than cast, so the header's alignment in the buffer does not matter.
  std::memcpy(&dos, data, sizeof dos);
  const uint32_t pe_offset = dos.AddressOfNewExeHeader;
  // The first test keeps size - pe_offset from wrapping when the offset lies beyond the file.
  if (pe_offset > size || size - pe_offset < sizeof llvm::COFF::PEMagic)
    fail_load(path, "truncated PE (e_lfanew " + hex_text(pe_offset) + " past end of file)");
  if (std::memcmp(data + pe_offset, llvm::COFF::PEMagic, sizeof llvm::COFF::PEMagic) != 0)
    fail_load(path, "not a PE file (no PE signature at e_lfanew " + hex_text(pe_offset) + ")");
}

optional_header pe_reader::open() {
  const llvm::StringRef bytes(reinterpret_cast<const char *>(data), size);
  llvm::Expected<std::unique_ptr<COFFObjectFile>> opened =
      COFFObjectFile::create(llvm::MemoryBufferRef(bytes, path));
  if (!opened)
    fail_load(path, "bad PE file (" + pe_message_of(opened.takeError()) + ")");
  // The object only views the bytes, so they have to stay alive as long as coff does.
  coff = std::move(*opened);

  optional_header header{};
  const unsigned machine = coff->getMachine();
  // The kind of optional header sets the bitness, and the machine has to agree with it: i386 with
  // PE32, x86-64 with PE32+.
  if (const llvm::object::pe32_header *pe32 = coff->getPE32Header()) {
    if (machine != llvm::COFF::IMAGE_FILE_MACHINE_I386)
      fail_load(path, machine == llvm::COFF::IMAGE_FILE_MACHINE_AMD64
                     ? std::string("unsupported machine x86-64 in a PE32 header")
                     : "unsupported machine " + machine_name(machine) + " (only i386 and x86-64)");
    image.bitness = 32;
    // The last value is the file offset of the ImageBase field, found as a distance from data
    // since LLVM's header points into the same bytes. rebase passes it on as image_base_at.
    header = {pe32->ImageBase, pe32->SizeOfImage, pe32->AddressOfEntryPoint,
              static_cast<size_t>(reinterpret_cast<const uint8_t *>(&pe32->ImageBase) - data)};
  } else if (const llvm::object::pe32plus_header *pe64 = coff->getPE32PlusHeader()) {
    if (machine != llvm::COFF::IMAGE_FILE_MACHINE_AMD64)
      fail_load(path, machine == llvm::COFF::IMAGE_FILE_MACHINE_I386
                     ? std::string("unsupported machine i386 in a PE32+ header")
                     : "unsupported machine " + machine_name(machine) + " (only i386 and x86-64)");
    image.bitness = 64;
    header = {pe64->ImageBase, pe64->SizeOfImage, pe64->AddressOfEntryPoint,
              static_cast<size_t>(reinterpret_cast<const uint8_t *>(&pe64->ImageBase) - data)};
  } else {
    fail_load(path, "not an executable or DLL (no optional header)");
  }
  // Both bases are kept: the linked one as the file states it, and the chosen one, to which all
  // RVAs are added from here on.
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
    // The same choice of size as in read_sections, so that the layout and the segments agree.
    layout.push_back({h.VirtualAddress, h.VirtualSize ? h.VirtualSize : h.SizeOfRawData,
                      h.SizeOfRawData, h.PointerToRawData});
  }
  PeMove move;
  move.linked = header.image_base;
  move.base = static_cast<uint32_t>(image_base);
  move.image_base_at = header.image_base_at;
  // The width of the ImageBase field: 4 bytes for PE32, 8 for PE32+.
  move.image_base_width = static_cast<size_t>(image.bitness / 8);
  // Without a relocation directory both fields keep their defaults, and moved_file_bytes gets no
  // table from here.
  if (const llvm::object::data_directory *directory =
          coff->getDataDirectory(llvm::COFF::BASE_RELOCATION_TABLE)) {
    move.relocations_rva = directory->RelativeVirtualAddress;
    move.relocations_size = directory->Size;
  }
  std::shared_ptr<const FileBytes> copy =
      moved_file_bytes(*file, layout, move, path, &image.moved_addresses);
  // LLVM's view of the headers stays on the file as read.
  linked_file = std::move(file);
  file = std::move(copy);
  // read_sections takes its segment bytes through data, so it has to follow the new copy.
  data = file->data();
}

void pe_reader::read_section_table() {
  const uint32_t count = coff->getNumberOfSections();
  // COFF numbers its sections from 1, and the messages use the same numbers.
  for (uint32_t i = 1; i <= count; ++i) {
    llvm::Expected<const coff_section *> section = coff->getSection(static_cast<int32_t>(i));
    if (!section)
      fail_load(path, "bad section header #" + std::to_string(i) + " (" +
                     pe_message_of(section.takeError()) + ")");
    llvm::Expected<llvm::StringRef> name = coff->getSectionName(*section);
    if (!name)
      fail_load(path, "bad name of section #" + std::to_string(i) + " (" +
                     pe_message_of(name.takeError()) + ")");
    sections.push_back({*section, name->substr(0, max_name_length).str()});
  }
}

void pe_reader::read_sections() {
  for (const section_info &section : sections) {
    const coff_section &header = *section.header;
    const uint32_t extent = header.VirtualSize ? header.VirtualSize : header.SizeOfRawData;
    // A section of no size gets no segment, but it stays in the section list.
    if (extent == 0)
      continue;
    const uint64_t start = image_base + header.VirtualAddress;
    // Computed in 64 bits, with the extent compared to the room left, so that neither sum can wrap
    // past the check.
    if (start >= pe_address_space || extent > pe_address_space - start)
      fail_load(path, "section " + section.name + " at " + hex_text(start) + " does not fit in 32 bits");
    Segment segment;
    segment.name = section.name;
    segment.start = static_cast<uint32_t>(start);
    segment.size = extent;
    segment.executable = (header.Characteristics & (llvm::COFF::IMAGE_SCN_MEM_EXECUTE |
                                                    llvm::COFF::IMAGE_SCN_CNT_CODE)) != 0;
    // Raw data is padded to the file alignment, so it may exceed the section: VirtualSize 0x1234
    // with 0x1400 raw bytes stores 0x1234. With VirtualSize 0x3000 and 0x200 raw bytes, 0x200 are
    // stored and the rest reads as zero.
    const uint32_t stored = std::min(static_cast<uint32_t>(header.SizeOfRawData), extent);
    if (stored > 0) {
      if (header.PointerToRawData > size || stored > size - header.PointerToRawData)
        fail_load(path, "truncated PE (section " + section.name + " past end of file)");
      segment.data = data + header.PointerToRawData;
      segment.stored = stored;
    }
    image.segments.push_back(std::move(segment));
  }
  // Must come before the loop below: sorting moves the segments, and the pointers taken there go
  // into this vector, which may not change afterwards.
  sort_segments(image.segments);
  for (section_info &section : sections) {
    const Segment *segment =
        image.segment_at(static_cast<uint32_t>(image_base + section.header->VirtualAddress));
    // A section whose segment was dropped as overlapping would find its neighbour's here; the name
    // comparison keeps it from being tied to that one.
    if (segment && segment->name == section.name)
      section.segment = segment;
  }
}

// The sum stays in 64 bits until it is checked, so a forged RVA fails the load instead of wrapping
// to a low address. With base 0x400000, RVA 0x1000 gives 0x401000.
uint32_t pe_reader::address_of(uint64_t rva, const char *what) const {
  const uint64_t ea = image_base + rva;
  if (ea >= pe_address_space)
    fail_load(path, std::string(what) + " at " + hex_text(ea) + " is outside the image");
  return static_cast<uint32_t>(ea);
}

uint32_t pe_reader::read_u32(uint32_t ea, const char *what) const {
  const std::optional<uint32_t> value = image.read32(ea);
  // outside throws, so the value is present at the return.
  if (!value)
    outside(ea, what);
  return *value;
}

uint16_t pe_reader::read_u16(uint32_t ea, const char *what) const {
  uint8_t b[2];
  if (!image.read(ea, b, sizeof b))
    outside(ea, what);
  // Little-endian: the bytes 34 12 give 0x1234.
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// An address in no segment fails the load, while one in a section's zero-filled tail gives an
// empty name. The length passed on keeps the search for the terminator within the stored bytes.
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
  if (!pe_looks_mangled(name, image.bitness))
    return name;
  // The key is a pointer to the name's text, so that text has to live as long as the cache does.
  auto known = demangled_names.find(&name.str());
  if (known == demangled_names.end()) {
    const std::string plain = pe_demangled(name, image.bitness);
    // When demangling changes nothing, the name itself is stored and no second copy of its text is
    // made.
    known = demangled_names.emplace(&name.str(), plain == name.str() ? name : shared_names.intern(plain)).first;
  }
  return known->second;
}

void pe_reader::outside(uint32_t ea, const char *what) const {
  fail_load(path, std::string(what) + " at " + hex_text(ea) + " is outside the image");
}

Image pe_reader::load() {
  image.path = path;
  image.format = "PE";
  check_identity();
  const optional_header header = open();
  read_section_table();
  // At the linked base the file is used as it is, without a copy.
  if (image_base != header.image_base)
    rebase(header);
  read_sections();
  read_imports();
  // Each part only reads the file and the segments, and writes its own
  // fields of the image: all at once. Only the exports fail on a bad file,
  // with the error a pass in this order would have met first.
  std::vector<symbol_candidate> candidates, exports;
  for_each_job(4, 1, [&](size_t part) {
    if (part == 0)
      add_symbols(candidates);
    else if (part == 1)
      add_exports(exports);
    else if (part == 2)
      read_thunks();
    else
      read_base_relocations();
  });
  // Symbols go ahead of exports whichever job ended first, so the order of the candidates does not
  // depend on timing.
  candidates.insert(candidates.end(), exports.begin(), exports.end());
  // The functions are built from names already made: the reader's tables and
  // LLVM's view of the file go meanwhile.
  for_each_job(2, 1, [&](size_t part) {
    // Both jobs run at once, so read_functions must not touch anything that release clears.
    if (part == 0)
      read_functions(header.entry_rva, candidates);
    else
      release();
  });
  // The segments point into these bytes, so the image takes over their ownership; otherwise they
  // would dangle once the reader is gone.
  image.file = std::move(file);
  // image is a member, which a plain return would copy. The move leaves the reader spent, so load
  // works once.
  return std::move(image);
}

void pe_reader::release() {
  symbol_names = NameTable();
  shared_names = NameTable();
  demangled_names = {};
  sections = {};
  // coff goes before linked_file, whose bytes it views after a rebase. Without one linked_file is
  // empty, and the bytes belong to file, which is left alone here.
  coff.reset();
  linked_file.reset();
}

}  // namespace sim
