#include "pe_reader.hpp"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "function_builder.hpp"
#include "parallel_jobs.hpp"

namespace sim {

using llvm::object::COFFSymbolRef;

namespace {

FunctionSource source_of(int rank) {
  return rank == exported_name ? FunctionSource::export_table
         : rank == entry_point ? FunctionSource::entry
                               : FunctionSource::symbol;
}

}  // namespace

// What one COFF symbol gives, read on any thread: its name as the table
// holds it, interned later on one (see add_symbols).
struct coff_symbol_read {
  // A piece of code where one object's text or one routine's section
  // starts (named by its section symbol, not demangled); an untyped label;
  // a function; a data object.
  enum Kind : uint8_t { none, piece, label, function, object };
  Kind kind = none;
  int rank = 0;
  uint32_t start = 0;
  uint32_t end = 0;  // an object's: its segment's end, cut by finish_data_symbols
  llvm::StringRef raw;
  std::string plain;  // raw cut as a name is and demangled, when that changes it
};

namespace {

// Symbols read per job: enough that a job outweighs taking it.
constexpr size_t symbols_per_job = 2048;
// Symbols whose reads are held at once: a few megabytes.
constexpr size_t symbols_per_batch = size_t(1) << 16;

}  // namespace

coff_symbol_read pe_reader::read_symbol_at(uint32_t index) const {
  coff_symbol_read read;
  llvm::Expected<COFFSymbolRef> symbol = coff->getSymbol(index);
  if (!symbol) {
    llvm::consumeError(symbol.takeError());
    return read;
  }
  const uint32_t aux = symbol->getNumberOfAuxSymbols();
  const int32_t section_number = symbol->getSectionNumber();
  if (section_number <= 0 || static_cast<size_t>(section_number) > sections.size())
    return read;
  const section_info &section = sections[static_cast<size_t>(section_number) - 1];
  if (!section.segment)
    return read;
  const uint8_t storage = symbol->getStorageClass();
  const bool external = storage == llvm::COFF::IMAGE_SYM_CLASS_EXTERNAL;
  const bool label_class = storage == llvm::COFF::IMAGE_SYM_CLASS_LABEL;
  const bool is_function = symbol->getComplexType() == llvm::COFF::IMAGE_SYM_DTYPE_FUNCTION;
  coff_symbol_read::Kind kind = coff_symbol_read::function;
  if (!section.segment->executable) {
    // A COFF symbol in a section that holds no code is a data object of the
    // image; section symbols (with their auxiliary records) name no object.
    if (aux > 0 || (!external && storage != llvm::COFF::IMAGE_SYM_CLASS_STATIC))
      return read;
    kind = coff_symbol_read::object;
  } else if (!external && !label_class && storage != llvm::COFF::IMAGE_SYM_CLASS_STATIC) {
    return read;
  } else if (!is_function && !external && aux > 0) {
    // A static symbol with auxiliary records and no function type names a
    // section: in code, where a piece of it starts (one object's text, one
    // routine's section); a label without a name of its own.
    kind = coff_symbol_read::piece;
  } else if (!is_function || label_class) {
    // An untyped label (an assembler routine, a list of pointers, MinGW's
    // `__fuN_` marks of pseudo-relocations inside instructions) is a name.
    kind = coff_symbol_read::label;
  }
  const uint64_t start = image_base + uint64_t(section.header->VirtualAddress) + symbol->getValue();
  if (start >= pe_address_space || !section.segment->contains(static_cast<uint32_t>(start)))
    return read;
  llvm::Expected<llvm::StringRef> name = coff->getSymbolName(*symbol);
  if (!name) {
    llvm::consumeError(name.takeError());
    return read;
  }
  if (name->empty())
    return read;
  // Section names (".text" without its auxiliary record, as import
  // libraries' thunks have them) and local labels name no function.
  if (kind != coff_symbol_read::piece && name->front() == '.')
    return read;
  read.kind = kind;
  read.rank = external ? external_symbol : static_symbol;
  read.start = static_cast<uint32_t>(start);
  read.end = section.segment->end();
  read.raw = *name;
  if (kind != coff_symbol_read::piece) {
    const std::string cut = name->substr(0, max_name_length).str();
    if (pe_looks_mangled(cut, image.bitness)) {
      std::string plain = pe_demangled(cut, image.bitness);
      if (plain != cut)
        read.plain = std::move(plain);
    }
  }
  return read;
}

void pe_reader::add_symbols(std::vector<symbol_candidate> &candidates) {
  // Only the records that the file holds: a forged count or table offset must
  // not send the reads past its end.
  const uint64_t table = coff->getPointerToSymbolTable();
  const uint64_t entry = coff->getSymbolTableEntrySize();
  if (table == 0 || entry == 0 || table >= size)
    return;
  const uint64_t count = std::min<uint64_t>(coff->getNumberOfSymbols(), (size - table) / entry);
  // Auxiliary records follow their symbol: where each symbol is takes one
  // walk of the table, up to its first unreadable record.
  std::vector<uint32_t> symbols;
  for (uint64_t i = 0; i < count; ++i) {
    llvm::Expected<COFFSymbolRef> symbol = coff->getSymbol(static_cast<uint32_t>(i));
    if (!symbol) {
      llvm::consumeError(symbol.takeError());
      break;
    }
    symbols.push_back(static_cast<uint32_t>(i));
    i += symbol->getNumberOfAuxSymbols();
  }
  // In table order, as one pass would have taken them. The names are
  // interned here, on one thread: spread over several, their tables' writes
  // cost more than they save on an image of tens of thousands of symbols.
  const auto take = [&](const coff_symbol_read &read) {
    if (read.kind == coff_symbol_read::none)
      return;
    if (read.kind == coff_symbol_read::piece) {
      ImageFunction piece;
      piece.name = read.raw.str();
      piece.start = read.start;
      image.code_labels.push_back(std::move(piece));
      return;
    }
    const Name name = symbol_names.intern(read.plain.empty() ? std::string_view(read.raw)
                                                             : std::string_view(read.plain));
    if (read.kind == coff_symbol_read::function) {
      candidates.push_back({read.start, name, read.rank});
      return;
    }
    ImageFunction named;
    named.name = name;
    named.start = read.start;
    if (read.kind == coff_symbol_read::object) {
      named.end = read.end;
      image.data_objects.push_back(std::move(named));
    } else {
      image.code_labels.push_back(std::move(named));
    }
  };
  // Demangling and the checks of each symbol cost most; the file, the
  // sections and the segments are only read meanwhile. A batch at a time:
  // a forged table's millions of records must not each hold a read at once.
  std::vector<coff_symbol_read> reads;
  for (size_t first = 0; first < symbols.size(); first += symbols_per_batch) {
    reads.assign(std::min(symbols_per_batch, symbols.size() - first), coff_symbol_read());
    for_each_span(reads.size(), symbols_per_job, [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k)
        reads[k] = read_symbol_at(symbols[first + k]);
    });
    for (const coff_symbol_read &read : reads)
      take(read);
  }
  finish_data_symbols();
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

void pe_reader::read_functions(uint32_t entry_rva, std::vector<symbol_candidate> &candidates) {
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

}  // namespace sim
