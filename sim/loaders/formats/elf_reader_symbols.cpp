#include "elf_reader.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <string_view>

#include "function_builder.hpp"
#include "parallel_jobs.hpp"

namespace sim {

std::string elf_demangled(std::string_view name) {
  // Very long names are left alone: the demangler recurses over their structure.
  if (name.size() < 2 || name[0] != '_' || name[1] != 'Z' || name.size() >= max_name_length)
    return std::string(name);
  const std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : mangled;
}

namespace {

// Tables enough that the threads interning them end at about the same time
// (a few a thread), and few enough that each holds thousands of names.
constexpr unsigned tables_per_thread = 4;
constexpr unsigned most_tables = 64;

}  // namespace

sharded_names::sharded_names()
    : tables_(std::min(most_tables, tables_per_thread * available_threads())) {}

std::vector<Name> sharded_names::intern(const std::vector<std::string_view> &texts) {
  // Texts equal once cut are one name: the table is chosen by the cut text.
  std::vector<size_t> hashes(texts.size());
  for_each_span(texts.size(), 8192, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      hashes[i] = std::hash<std::string_view>()(texts[i].substr(0, max_name_length));
  });
  // Each table's texts, in their order: a table's job reads only its own.
  std::vector<uint32_t> first(tables_.size() + 1, 0);
  for (const size_t hash : hashes)
    ++first[hash % tables_.size() + 1];
  for (size_t t = 0; t < tables_.size(); ++t)
    first[t + 1] += first[t];
  std::vector<uint32_t> by_table(texts.size());
  std::vector<uint32_t> next(first.begin(), first.end() - 1);
  for (size_t i = 0; i < texts.size(); ++i)
    by_table[next[hashes[i] % tables_.size()]++] = static_cast<uint32_t>(i);
  std::vector<Name> interned(texts.size());
  // A table's texts are interned on one thread; a few texts are not worth
  // a thread.
  const size_t grain = texts.size() < 4096 ? tables_.size() + 1 : 1;
  for_each_job(tables_.size(), grain, [&](size_t t) {
    table &names = tables_[t];
    names.reserve(names.size() + (first[t + 1] - first[t]));
    for (uint32_t k = first[t]; k < first[t + 1]; ++k) {
      const uint32_t i = by_table[k];
      const std::string_view text = texts[i].substr(0, max_name_length);
      if (text.empty())
        continue;
      const auto found = names.find(hashed_text{text, hashes[i]});
      if (found != names.end()) {
        interned[i] = found->second;
        continue;
      }
      const Name name{std::string(text)};
      names.emplace(hashed_text{name.str(), hashes[i]}, name);
      interned[i] = name;
    }
  });
  return interned;
}

void sharded_names::release() {
  if (released_)
    return;
  released_ = true;
  for_each_job(tables_.size(), 2, [&](size_t t) { tables_[t] = table(); });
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

namespace {

// What one symbol gives, read on any thread: its names as texts, interned
// later on one (see read_functions).
struct read_symbol {
  enum Kind : uint8_t { none, object, function };
  Kind kind = none;
  int rank = 0;
  uint32_t start = 0, end = 0;
  std::string_view raw;  // an object's name as the table holds it
  std::string plain;     // a function's name without its version, demangled
  std::string version;   // "@@V" or "@V", or empty
  std::string versioned;  // plain, cut as a name is, and version: when it has one
};

// Symbols read per job: enough that a job outweighs taking it.
constexpr size_t symbols_per_job = 2048;

// A data object (STT_OBJECT, nonzero size, defined, named, in a segment) or
// a function (STT_FUNC or STT_GNU_IFUNC, the same in an executable segment),
// its extent cut at its segment's end; none for any other.
read_symbol read_one(const Image &image, const GElf_Sym &symbol, const char *name,
                     const symbol_versions &versions, size_t index) {
  read_symbol read;
  const int type = GELF_ST_TYPE(symbol.st_info);
  const bool object = type == STT_OBJECT;
  if ((!object && type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_size == 0 ||
      symbol.st_shndx == SHN_UNDEF || symbol.st_value > elf_max_address || !name || !*name)
    return read;
  const Segment *segment = image.segment_at(static_cast<uint32_t>(symbol.st_value));
  if (!segment || (!object && !segment->executable))
    return read;
  read.start = static_cast<uint32_t>(symbol.st_value);
  // A size past the segment's end (up to 2^64 - 1) stops at the end, never wraps.
  const uint64_t room = static_cast<uint64_t>(segment->end()) - symbol.st_value;
  read.end = static_cast<uint32_t>(symbol.st_value + std::min<uint64_t>(symbol.st_size, room));
  if (object) {
    read.kind = read_symbol::object;
    read.raw = elf_capped(name);
    return read;
  }
  read.kind = read_symbol::function;
  const int binding = GELF_ST_BIND(symbol.st_info);
  read.rank = binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
  // `name@@VERSION` (the default version) answers to its bare name too;
  // `name@VERSION` only by its full one. The static linker writes the
  // version into .symtab names; .dynsym keeps it in .gnu.version.
  std::string_view bare = elf_capped(name);
  read.version = versions.suffix(index);
  const size_t at = bare.find('@');
  if (at != std::string_view::npos && at > 0) {
    read.version = std::string(bare.substr(at));
    bare = bare.substr(0, at);
  }
  read.plain = elf_demangled(bare);
  if (!read.version.empty())
    read.versioned = read.plain.substr(0, max_name_length) + read.version;
  return read;
}

}  // namespace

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
  const size_t link = table->header.sh_link;
  // libelf reads a string table's bytes on the first lookup in it: here, so
  // that the threads below only read.
  elf_strptr(handle.elf, link, 0);
  const size_t count = symbols->d_size / symbol_size;
  // A table read no further than its first unreadable entry, as one pass would.
  std::atomic<size_t> unreadable{count};
  std::vector<read_symbol> read(count);
  // Demangling and the version of each symbol cost most; the segments and
  // the file are only read meanwhile.
  for_each_span(count, symbols_per_job, [&](size_t from, size_t to) {
    for (size_t i = std::max<size_t>(1, from); i < to; ++i) {
      GElf_Sym symbol;
      if (!gelf_getsym(symbols, static_cast<int>(i), &symbol)) {
        for (size_t seen = unreadable; i < seen && !unreadable.compare_exchange_weak(seen, i);)
          ;
        return;
      }
      read[i] = read_one(image, symbol, elf_strptr(handle.elf, link, symbol.st_name), versions, i);
    }
  });

  // Every text first, then every name at once, in the table's order.
  std::vector<std::string_view> texts;
  texts.reserve(2 * unreadable);
  for (size_t i = 1; i < unreadable; ++i) {
    const read_symbol &symbol = read[i];
    if (symbol.kind == read_symbol::object)
      texts.push_back(symbol.raw);
    if (symbol.kind != read_symbol::function)
      continue;
    texts.push_back(symbol.plain);
    if (!symbol.version.empty())
      texts.push_back(symbol.versioned);
  }
  const std::vector<Name> interned = names.intern(texts);
  std::vector<symbol_candidate> candidates;
  candidates.reserve(texts.size());
  size_t next = 0;
  for (size_t i = 1; i < unreadable; ++i) {
    const read_symbol &symbol = read[i];
    if (symbol.kind == read_symbol::object) {
      ImageFunction object;
      object.name = interned[next++];
      object.start = symbol.start;
      object.end = symbol.end;
      image.data_objects.push_back(std::move(object));
      continue;
    }
    if (symbol.kind != read_symbol::function)
      continue;
    const Name &plain = interned[next++];
    if (symbol.version.empty() || symbol.version.compare(0, 2, "@@") == 0)
      candidates.push_back({symbol.start, symbol.end, plain, symbol.rank});
    if (!symbol.version.empty())
      candidates.push_back({symbol.start, symbol.end, interned[next++], symbol.rank});
  }
  std::vector<std::string_view>().swap(texts);
  // Every name is held by the image or a candidate now: the symbols' texts
  // and the tables that interned them are freed beside what follows.
  auto release = [&] {
    std::vector<read_symbol>().swap(read);
    names.release();
  };
  std::future<void> released;
  try {
    released = std::async(std::launch::async, release);
  } catch (const std::system_error &) {
    release();  // no thread left
  }

  std::stable_sort(
      image.data_objects.begin(), image.data_objects.end(),
      [](const ImageFunction &a, const ImageFunction &b) { return a.start < b.start; });
  image.data_objects.erase(std::unique(image.data_objects.begin(), image.data_objects.end(),
                                       [](const ImageFunction &a, const ImageFunction &b) {
                                         return a.start == b.start;
                                       }),
                           image.data_objects.end());
  // Candidates that compare equal differ at most in their ends, of which the
  // function takes the largest: their order does not matter.
  sort_on_threads(candidates, [](const symbol_candidate &a, const symbol_candidate &b) {
    return named_before(a.start, a.name, a.rank_binding, b.start, b.name, b.rank_binding);
  });
  // Without .symtab, what names the functions is the table of the exports.
  const FunctionSource source = table->header.sh_type == SHT_DYNSYM ? FunctionSource::export_table
                                                                    : FunctionSource::symbol;
  build_functions(
      image.functions, candidates.size(), [&](size_t i) { return candidates[i].start; },
      [&](size_t i) -> const Name & { return candidates[i].name; },
      [&](ImageFunction &function, size_t i, bool) {
        function.end = std::max(function.end, candidates[i].end);
        function.source = source;
      });
}


}  // namespace sim
