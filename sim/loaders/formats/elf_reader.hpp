// The ELF reader's parts, shared by the files that each read one part of the
// file: identity, sections and program headers (elf_reader.cpp), relocations
// and PLT stubs (elf_reader_relocations.cpp), symbols and the function list
// (elf_reader_symbols.cpp). Only elf_image.cpp's loaders use it.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstdint>
#include <map>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "elf_image.hpp"

namespace sim {

constexpr uint64_t elf_max_address = 0xFFFFFFFFu;  // NO_ADDRESS itself is never an end

// The text of a string table's entry, up to max_name_length bytes: a forged
// table's megabyte-long entries are neither scanned nor copied whole.
inline std::string_view elf_capped(const char *name) {
  return std::string_view(name, strnlen(name, max_name_length));
}

// Names interned on several threads: a text goes to one of a few tables by
// its hash, so that each distinct text is one shared copy, however many
// entries of the file carry it (as a NameTable gives them).
class sharded_names {
 public:
  sharded_names();
  // The names of texts, in their order, each cut at max_name_length; the
  // texts are only read.
  std::vector<Name> intern(const std::vector<std::string_view> &texts);
  // Empties every table, the tables on several threads (a large file's
  // hundreds of thousands of entries); the names given out stay valid.
  // Once: a later call finds nothing to do.
  void release();

 private:
  // A name's text and its hash, which picked its table: hashed once.
  struct hashed_text {
    std::string_view text;
    size_t hash;
    bool operator==(const hashed_text &other) const {
      return hash == other.hash && text == other.text;
    }
  };
  struct stored_hash {
    size_t operator()(const hashed_text &key) const { return key.hash; }
  };
  // Keys view their names' text.
  using table = std::unordered_map<hashed_text, Name, stored_hash>;

  std::vector<table> tables_;
  bool released_ = false;
};

// The text of a string table's entry as an image names it: demangled when
// it is a C++ name.
std::string elf_demangled(std::string_view name);

// The libelf handle, ended on every way out.
struct elf_handle {
  Elf *elf = nullptr;
  ~elf_handle() {
    if (elf)
      elf_end(elf);
  }
};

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
  // The pointer that a relocation of `type` sets at `at`, when it is a
  // relative one (then *relative is set) whose target is code; only reads.
  std::optional<CodePointer> relative_pointer(uint32_t at, uint64_t type,
                                              std::optional<int64_t> addend,
                                              bool *relative) const;
  void read_plt();
  void read_functions();
  symbol_versions read_symbol_versions() const;
  std::string section_name(size_t index, const GElf_Shdr &header) const;
  bool fits_in_file(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  const std::string &path;
  const uint8_t *data;
  size_t size;
  elf_handle handle;
  std::vector<section_info> sections;
  sharded_names names;
  Image image;
};

}  // namespace sim
