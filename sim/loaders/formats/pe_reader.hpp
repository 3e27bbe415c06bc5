// The PE reader's parts, shared by the files that each read one part of the
// file: headers and sections (pe_reader.cpp), COFF symbols and the function
// list (pe_reader_symbols.cpp), the directories inside the image: imports,
// exports, base relocations (pe_reader_directories.cpp). Only pe_image.cpp's
// loaders use it.
#pragma once

#include <llvm/Object/COFF.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pe_image.hpp"

namespace sim {

constexpr uint64_t pe_address_space = uint64_t(1) << 32;

// LLVM's error text, its first letter lower case, to follow "PATH: ".
std::string pe_message_of(llvm::Error error);

// Where a name comes from, best first when several name one address.
enum name_rank { external_symbol, exported_name, static_symbol, entry_point };

struct symbol_candidate {
  uint32_t start;
  Name name;
  int rank;
};

// Whether pe_demangled can change name: most names of a C image cannot, and
// are not worth a copy or a table entry each.
bool pe_looks_mangled(const std::string &name, int bitness);
// A C++ name of a `bitness`-bit image demangled (Itanium, MinGW's i386
// `__Z` form, or Microsoft's `?`); any other name, or one that does not
// demangle, as it is.
std::string pe_demangled(const std::string &name, int bitness);

// What one COFF symbol gives (see pe_reader::read_symbol_at).
struct coff_symbol_read;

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
  using COFFObjectFile = llvm::object::COFFObjectFile;
  using COFFSymbolRef = llvm::object::COFFSymbolRef;
  using coff_section = llvm::object::coff_section;

 public:
  pe_reader(const std::string &path, std::shared_ptr<const FileBytes> file,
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
  // The image's functions from the candidates of add_symbols and
  // add_exports (in that order) and the entry point.
  void read_functions(uint32_t entry_rva, std::vector<symbol_candidate> &candidates);
  void add_symbols(std::vector<symbol_candidate> &candidates);
  void add_exports(std::vector<symbol_candidate> &candidates);
  // Empties what only the reading needs: the names' tables (the names given
  // out stay valid), the section table and LLVM's view of the file.
  void release();
  // The COFF symbol at index, as add_symbols takes it; it only reads, so
  // that several threads read the table at once.
  coff_symbol_read read_symbol_at(uint32_t index) const;
  // The data objects (image.data_objects) in start order, one per start,
  // each running to the next.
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
  [[noreturn]] void outside(uint32_t ea, const char *what) const;

  const std::string &path;
  std::shared_ptr<const FileBytes> file;
  std::shared_ptr<const FileBytes> linked_file;  // when rebased: the file as read
  const uint8_t *data;
  size_t size;
  PeLoadOptions options;
  std::unique_ptr<COFFObjectFile> coff;
  uint64_t image_base = 0;
  std::vector<section_info> sections;  // in section table order
  NameTable shared_names;
  // The COFF symbols' names: apart from shared_names, which the exports
  // take meanwhile on another thread.
  NameTable symbol_names;
  std::unordered_map<const std::string *, Name> demangled_names;  // by the raw name's text
  Image image;
};

}  // namespace sim
