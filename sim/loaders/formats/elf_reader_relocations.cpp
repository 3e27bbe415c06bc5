#include "elf_reader.hpp"

#include <algorithm>
#include <cstring>

#include "instruction_set.hpp"
#include "parallel_jobs.hpp"

namespace sim {

namespace {

// Names demangled per job: enough that a job outweighs taking it.
constexpr size_t names_per_job = 2048;

// Relocations read per job.
constexpr size_t relocations_per_job = 16384;

// What a span of one section's relocations gives, in their order.
struct relocation_span {
  std::vector<CodePointer> pointers;  // relative ones into code
  std::vector<std::pair<uint32_t, const char *>> named_slots;
  bool relative = false;  // a relative relocation was read
  bool unreadable = false;  // the span stopped at an entry that does not read
};

}  // namespace

void elf_reader::read_relocations() {
  // The slots that relocations name, with the string table entries that name
  // them: demangled and interned together once all are read.
  std::vector<std::pair<uint32_t, const char *>> named_slots;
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
    // libelf reads a string table's bytes on the first lookup in it: here,
    // so that the threads below only read.
    elf_strptr(handle.elf, symbols_header.sh_link, 0);
    const size_t count = relocs->d_size / reloc_size;
    std::vector<relocation_span> spans((count + relocations_per_job - 1) / relocations_per_job);
    // Each span read on any thread; a section is read no further than its
    // first unreadable entry, as one pass would.
    for_each_span(count, relocations_per_job, [&](size_t from, size_t to) {
      relocation_span &span = spans[from / relocations_per_job];
      for (size_t i = from; i < to; ++i) {
        uint64_t offset = 0, info = 0;
        int64_t rela_addend = 0;
        if (with_addend) {
          GElf_Rela rela;
          if (!gelf_getrela(relocs, static_cast<int>(i), &rela)) {
            span.unreadable = true;
            return;
          }
          offset = rela.r_offset;
          info = rela.r_info;
          rela_addend = rela.r_addend;
        } else {
          GElf_Rel rel;
          if (!gelf_getrel(relocs, static_cast<int>(i), &rel)) {
            span.unreadable = true;
            return;
          }
          offset = rel.r_offset;
          info = rel.r_info;
        }
        // gelf widens every r_info to the 64-bit layout.
        const size_t symbol_index = GELF_R_SYM(info);
        if (symbol_index == 0 && offset <= elf_max_address) {
          if (const std::optional<CodePointer> pointer = relative_pointer(
                  static_cast<uint32_t>(offset), GELF_R_TYPE(info),
                  with_addend ? std::optional<int64_t>(rela_addend) : std::nullopt,
                  &span.relative))
            span.pointers.push_back(*pointer);
          continue;
        }
        GElf_Sym symbol;
        if (symbol_index == 0 || offset > elf_max_address ||
            !gelf_getsym(symbol_data, static_cast<int>(symbol_index), &symbol))
          continue;
        const char *name = elf_strptr(handle.elf, symbols_header.sh_link, symbol.st_name);
        if (name && *name)
          span.named_slots.emplace_back(static_cast<uint32_t>(offset), name);
      }
    });
    for (const relocation_span &span : spans) {
      image.relocations_mark_pointers = image.relocations_mark_pointers || span.relative;
      image.code_pointers.insert(image.code_pointers.end(), span.pointers.begin(),
                                 span.pointers.end());
      named_slots.insert(named_slots.end(), span.named_slots.begin(), span.named_slots.end());
      if (span.unreadable)
        break;
    }
  }
  // One demangling per distinct entry: many relocations name one symbol.
  std::vector<const char *> entries;
  entries.reserve(named_slots.size());
  for (const auto &slot : named_slots)
    entries.push_back(slot.second);
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::vector<std::string> texts(entries.size());
  for_each_span(entries.size(), names_per_job, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      texts[i] = elf_demangled(elf_capped(entries[i]));
  });
  const std::vector<Name> interned = names.intern({texts.begin(), texts.end()});
  for (const auto &[offset, name] : named_slots) {
    const size_t at = std::lower_bound(entries.begin(), entries.end(), name) - entries.begin();
    // The slots mostly ascend: each goes at the end, without a search. The
    // first relocation of a slot names it, as with emplace.
    if (image.got_slots.empty() || std::prev(image.got_slots.end())->first < offset)
      image.got_slots.emplace_hint(image.got_slots.end(), offset, interned[at]);
    else
      image.got_slots.emplace(offset, interned[at]);
  }
  // A linker writes the relative relocations ascending: then there is
  // nothing to sort (and no two at one address that a sort might swap).
  const auto before = [](const CodePointer &a, const CodePointer &b) { return a.at < b.at; };
  const auto unordered = std::adjacent_find(
      image.code_pointers.begin(), image.code_pointers.end(),
      [](const CodePointer &a, const CodePointer &b) { return a.at >= b.at; });
  if (unordered != image.code_pointers.end())
    std::sort(image.code_pointers.begin(), image.code_pointers.end(), before);
}

std::optional<CodePointer> elf_reader::relative_pointer(uint32_t at, uint64_t type,
                                                        std::optional<int64_t> addend,
                                                        bool *relative) const {
  // R_386_RELATIVE and R_X86_64_RELATIVE are both 8; the IRELATIVE ones
  // point at a resolver, which is code too.
  const uint64_t irelative = image.bitness == 64 ? 37 : 42;
  if (type != 8 && type != irelative)
    return std::nullopt;
  *relative = true;
  // REL keeps the addend in the word it relocates.
  const std::optional<uint64_t> value =
      addend ? std::optional<uint64_t>(static_cast<uint64_t>(*addend))
      : image.bitness == 64 ? image.read64(at)
                            : std::optional<uint64_t>(image.read32(at));
  if (!value || *value > elf_max_address)
    return std::nullopt;
  const Segment *segment = image.segment_at(static_cast<uint32_t>(*value));
  if (!segment || !segment->executable)
    return std::nullopt;
  return CodePointer{at, static_cast<uint32_t>(*value)};
}

void elf_reader::read_plt() {
  const InstructionSet &set = instruction_set_of(image);
  for (const section_info &section : sections) {
    const GElf_Shdr &header = section.header;
    if (section.name.compare(0, 4, ".plt") != 0 || !(header.sh_flags & SHF_EXECINSTR))
      continue;
    const Segment *segment = image.segment_at(static_cast<uint32_t>(header.sh_addr));
    if (header.sh_addr > elf_max_address || !segment || segment->name != section.name)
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

}  // namespace sim
