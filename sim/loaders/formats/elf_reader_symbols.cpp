#include "elf_reader.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "function_builder.hpp"

namespace sim {

namespace {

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

}  // namespace

Name elf_reader::symbol_name(const char *name) {
  auto known = demangled.find(name);
  if (known == demangled.end())
    known = demangled.emplace(name, names.intern(demangle(elf_capped(name)))).first;
  return known->second;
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
      versions.names.emplace(definition.vd_ndx, std::string(elf_capped(name)));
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
      symbol.st_value > elf_max_address)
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
        symbol.st_shndx == SHN_UNDEF || symbol.st_value > elf_max_address)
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
    std::string_view bare = elf_capped(name);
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

}  // namespace sim
