#include "pe_reader.hpp"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Support/Error.h>

#include <algorithm>

#include "function_builder.hpp"

namespace sim {

using llvm::object::COFFSymbolRef;

namespace {

FunctionSource source_of(int rank) {
  return rank == exported_name ? FunctionSource::export_table
         : rank == entry_point ? FunctionSource::entry
                               : FunctionSource::symbol;
}

}  // namespace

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
    if (start >= pe_address_space || !section.segment->contains(static_cast<uint32_t>(start)))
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
  if (start >= pe_address_space || !section.segment->contains(static_cast<uint32_t>(start)))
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

}  // namespace sim
