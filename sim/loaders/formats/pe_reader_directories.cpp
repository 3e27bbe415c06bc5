/*
 * Fills the image's import slots, jump stubs and relocated code pointers, and collects exported
 * functions, by following the PE data directories through the segments already placed in the
 * image. read_imports has to run before read_thunks, which recognises a stub by looking its target
 * up in the slot map. add_exports appends candidates for read_functions to sort and turn into
 * functions. Import and export tables that lead outside the image or claim more entries than the
 * file could hold stop the load, while the relocation walk just ends where its bytes do.
 */
#include "pe_reader.hpp"

#include <llvm/BinaryFormat/COFF.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "pe_rebase.hpp"

namespace sim {

namespace {

// Module names are folded so that KERNEL32.dll and kernel32.DLL intern as one name. The cast to
// unsigned char matters because tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Each descriptor's lookup table is walked in step with its address table: entry i of the first
// names slot i of the second. The maps are keyed by the slot's address, so a slot listed twice
// keeps the later name.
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
  // One budget shared by the whole directory, so that many descriptors pointing at one long table
  // cannot each repeat it. A 4096-byte file of a 32-bit image allows 1024 entries, the zero
  // terminators included.
  size_t slots_left = size / pointer_size;
  for (size_t n = 0;; ++n) {
    if (n > max_descriptors)
      fail_load(path, "import directory at " + hex_text(table) + " has no end");
    llvm::object::coff_import_directory_table_entry entry;
    // Summed in 64 bits, so that a table near the top of the address space meets the check below
    // instead of wrapping to low addresses.
    const uint64_t at = table + uint64_t(n) * sizeof entry;
    if (at >= pe_address_space)
      fail_load(path, "import directory at " + hex_text(table) + " runs past 4 GiB");
    if (!image.read(static_cast<uint32_t>(at), &entry, sizeof entry))
      outside(static_cast<uint32_t>(at), "import directory");
    if (entry.isNull())
      break;
    const Name module = shared_names.intern(
        lower(read_name(address_of(entry.NameRVA, "import module name"), "import module name")));
    // A descriptor may leave its lookup table RVA zero; in the file the address table then holds
    // the same entries, so it is read in its place.
    const uint32_t lookup = address_of(
        entry.ImportLookupTableRVA ? entry.ImportLookupTableRVA : entry.ImportAddressTableRVA,
        "import lookup table");
    const uint32_t slots = address_of(entry.ImportAddressTableRVA, "import address table");
    for (uint64_t i = 0;; ++i) {
      if (slots_left-- == 0)
        fail_load(path, "import tables of " + module + " list more entries than the file holds");
      const uint64_t thunk_at = lookup + i * pointer_size;
      const uint64_t slot = slots + i * pointer_size;
      if (thunk_at >= pe_address_space || slot >= pe_address_space)
        fail_load(path, "import table of " + module + " runs past 4 GiB");
      // Cleared first because a 32-bit image fills just the low four bytes.
      uint64_t thunk = 0;
      if (!image.read(static_cast<uint32_t>(thunk_at), &thunk, pointer_size))
        outside(static_cast<uint32_t>(thunk_at), "import lookup table");
      if (thunk == 0)
        break;
      Name name;
      // Entry 0x80000010 of user32.dll in a 32-bit image becomes "user32.dll!#16".
      if (thunk & ordinal_flag) {
        name = shared_names.intern(module + "!#" + std::to_string(thunk & 0xFFFF));
      } else {
        // A hint (two bytes) before the name.
        const uint32_t hint = address_of(static_cast<uint32_t>(thunk & 0x7FFFFFFF), "import name");
        // Stepping over the hint must not wrap: 0xFFFFFFFE + 2 would read a name at address 0.
        if (hint > UINT32_MAX - 2)
          outside(hint, "import name");
        name = read_name(hint + 2, "import name");
        // The slot still gets a name, so that read_thunks can find jumps through it.
        if (name.empty())
          name = shared_names.intern(module + "!#?");
      }
      image.got_slots[static_cast<uint32_t>(slot)] = name;
      image.import_modules[static_cast<uint32_t>(slot)] = module;
    }
  }
}

// This matches bytes without decoding instructions, so FF 25 can also turn up inside another
// instruction or in data. The lookup in got_slots is what drops such chance pairs, unless their
// operand happens to give a slot's address.
void pe_reader::read_thunks() {
  if (image.got_slots.empty())
    return;
  // `jmp [slot]`: FF 25 with an absolute address (i386) or one relative to the
  // next instruction (x86-64). One pass over the code the file holds.
  for (const Segment &segment : image.segments) {
    // With fewer than six stored bytes, last would point before the segment's start.
    if (!segment.executable || segment.stored < 6)
      continue;
    const uint8_t *code = segment.data;
    const uint8_t *last = code + segment.stored - 6;
    for (const uint8_t *at = code; at <= last; ++at) {
      at = static_cast<const uint8_t *>(std::memchr(at, 0xFF, static_cast<size_t>(last - at) + 1));
      if (!at)
        break;
      // The loop then moves on by a single byte, so in FF FF 25 the second FF is still tried.
      if (at[1] != 0x25)
        continue;
      const uint32_t operand = uint32_t(at[2]) | uint32_t(at[3]) << 8 | uint32_t(at[4]) << 16 |
                               uint32_t(at[5]) << 24;
      const uint32_t ea = segment.start + static_cast<uint32_t>(at - code);
      // In a 64-bit image, a jump at 0x401000 with operand 0x2000 uses the slot at 0x403006. The
      // operand is signed; a sum below zero wraps to a huge value and fails the check that
      // follows.
      const uint64_t slot = image.bitness == 32
                                ? operand
                                : uint64_t(ea) + 6 + static_cast<int64_t>(static_cast<int32_t>(operand));
      if (slot >= pe_address_space)
        continue;
      const auto named = image.got_slots.find(static_cast<uint32_t>(slot));
      if (named != image.got_slots.end())
        image.plt_entries.emplace(ea, named->second);
    }
  }
}

// Named exports come first, then address table entries without a name get one made from their
// ordinal. A function exported under several names yields one candidate for each, all at the same
// address.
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
  // Both tables have four-byte entries, which gives the limit. It is checked before the counts
  // size a vector or drive a loop.
  if (functions > size / 4 || names > size / 4)
    fail_load(path, "export directory at " + hex_text(table) + " lists " +
                   std::to_string(std::max(functions, names)) +
                   " entries, more than the file holds");
  // For a directory at RVA 0x5000 of size 0x200, an entry of 0x5100 is a forwarder and one of
  // 0x5200 is not.
  const uint64_t forwarders_start = directory->RelativeVirtualAddress;
  const uint64_t forwarders_end = forwarders_start + directory->Size;
  const uint32_t addresses = address_of(header.ExportAddressTableRVA, "export address table");
  // Gives nothing for an unused entry, a forwarder or an address outside executable segments, such
  // as exported data. An address table that cannot be read fails the load instead.
  auto function_start = [&](uint32_t index) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t(addresses) + uint64_t(index) * 4;
    if (at >= pe_address_space)
      outside(addresses, "export address table");
    const uint32_t rva = read_u32(static_cast<uint32_t>(at), "export address table");
    // An address inside the export directory names another DLL's function.
    if (rva == 0 || (rva >= forwarders_start && rva < forwarders_end))
      return std::nullopt;
    const uint64_t ea = image_base + rva;
    const Segment *segment = ea < pe_address_space ? image.segment_at(static_cast<uint32_t>(ea)) : nullptr;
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
      if (name_at >= pe_address_space || ordinal_at >= pe_address_space)
        fail_load(path, "export name table at " + hex_text(name_table) + " runs past 4 GiB");
      // The ordinal table holds plain indexes into the address table, without OrdinalBase added.
      const uint16_t index = read_u16(static_cast<uint32_t>(ordinal_at), "export ordinal table");
      const uint32_t name_rva = read_u32(static_cast<uint32_t>(name_at), "export name table");
      if (index >= functions)
        continue;
      // Marked before the start and the name are looked at, so an entry dropped here for either
      // reason does not come back below as an ordinal.
      named[index] = true;
      const std::optional<uint32_t> start = function_start(index);
      const Name name = read_name(address_of(name_rva, "export name"), "export name");
      if (start && !name.empty())
        candidates.push_back({*start, demangled(name), exported_name});
    }
  }
  // With an OrdinalBase of 1, the unnamed entry at index 4 becomes "ordinal_5".
  for (uint32_t index = 0; index < functions; ++index) {
    if (named[index])
      continue;
    if (const std::optional<uint32_t> start = function_start(index))
      candidates.push_back(
          {*start, shared_names.intern("ordinal_" + std::to_string(uint64_t(header.OrdinalBase) + index)),
           exported_name});
  }
}

void pe_reader::read_base_relocations() {
  const llvm::object::data_directory *directory =
      coff->getDataDirectory(llvm::COFF::BASE_RELOCATION_TABLE);
  if (!directory || directory->RelativeVirtualAddress == 0 || directory->Size == 0)
    return;
  // Set as soon as the directory exists, even when its bytes turn out not to be stored in the
  // file.
  image.relocations_mark_pointers = true;
  image.relocates_absolute_addresses = true;
  const uint64_t table = image_base + directory->RelativeVirtualAddress;
  const Segment *segment = table < pe_address_space ? image.segment_at(static_cast<uint32_t>(table))
                                                 : nullptr;
  // A table in the part of a segment that the file does not hold has nothing to read; without this
  // check the subtraction for stored below would wrap.
  if (!segment || table - segment->start >= segment->stored)
    return;
  // The table as far as the file holds it; a block that does not fit ends the walk.
  const size_t offset = static_cast<size_t>(table - segment->start);
  const size_t stored = std::min<size_t>(directory->Size, segment->stored - offset);
  for (const BaseRelocation &entry : base_relocations(segment->data + offset, stored, nullptr)) {
    const uint64_t where = image_base + entry.rva;
    // The types that set a whole pointer.
    if ((entry.type != RELOCATION_HIGHLOW && entry.type != RELOCATION_DIR64) ||
        where >= pe_address_space - 8)
      continue;
    // Both widths end as an optional 64-bit value, so that one range check serves 32-bit and
    // 64-bit pointers.
    const std::optional<uint64_t> value =
        entry.type == RELOCATION_DIR64
            ? image.read64(static_cast<uint32_t>(where))
            : std::optional<uint64_t>(image.read32(static_cast<uint32_t>(where)));
    if (!value || *value >= pe_address_space)
      continue;
    const Segment *target = image.segment_at(static_cast<uint32_t>(*value));
    if (target && target->executable)
      image.code_pointers.push_back({static_cast<uint32_t>(where), static_cast<uint32_t>(*value)});
  }
  // Relocation blocks need not come in address order. Two entries for one location both stay.
  std::sort(image.code_pointers.begin(), image.code_pointers.end(),
            [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; });
}

}  // namespace sim
