#include "frame_records.hpp"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace sim {

namespace {

// The unwind-info flags of a RUNTIME_FUNCTION: it has an exception handler,
// a termination handler, or continues another one.
constexpr uint8_t unwind_exception_handler = 0x1, unwind_termination_handler = 0x2,
                  unwind_chained = 0x4;
// At most this many scopes in one C-specific handler's table: a forged count
// must not cost more.
constexpr uint32_t max_scopes = 4096;

// Adds the records' ranges at the image's addresses; `shift` is what turns the
// object file's addresses into the image's (zero for ELF; a PE loader may place
// the image elsewhere than its preferred base).
class range_collector {
 public:
  range_collector(const Image &image, int64_t shift) : image_(image), shift(shift) {}

  void add(uint64_t start, uint64_t length) {
    const std::optional<uint32_t> at = image_address(start);
    if (length == 0 || !at)
      return;
    const uint32_t ea = *at;
    const Segment *segment = image_.segment_at(ea);
    if (!segment || !segment->executable)
      return;
    // A length up to 2^64 - 1 stops at the segment's end, never wraps.
    const uint32_t end = length >= segment->end() - ea ? segment->end()
                                                       : ea + static_cast<uint32_t>(length);
    ranges.push_back({ea, end});
  }

  // The object file's address in the image, when it fits.
  std::optional<uint32_t> image_address(uint64_t address) const {
    int64_t at = 0;
    if (address > uint64_t{INT64_MAX} ||
        __builtin_add_overflow(static_cast<int64_t>(address), shift, &at) || at < 0 ||
        at > int64_t{0xFFFFFFFF})
      return std::nullopt;
    return static_cast<uint32_t>(at);
  }
  const Image &image() const { return image_; }

  // Copies n bytes at the object file's address `at` from the image, as
  // Image::read does (bytes past the file's read as zero); false outside it.
  bool read(uint64_t at, void *out, size_t n) const {
    const std::optional<uint32_t> ea = image_address(at);
    return ea && image_.read(*ea, out, n);
  }

  // The same, but only bytes that the file holds.
  bool read_held(uint64_t at, void *out, size_t n) const {
    const std::optional<uint32_t> ea = image_address(at);
    const Segment *segment = ea ? image_.segment_at(*ea) : nullptr;
    return segment && n <= segment->stored && *ea - segment->start <= segment->stored - n &&
           image_.read(*ea, out, n);
  }

  std::vector<FrameRange> take() {
    // A merge sort: on the order a large library's records come in, an
    // introsort falls back to its heapsort.
    std::stable_sort(ranges.begin(), ranges.end(), [](const FrameRange &a, const FrameRange &b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    ranges.erase(
        std::unique(ranges.begin(), ranges.end(),
                    [](const FrameRange &a, const FrameRange &b) { return a.start == b.start; }),
        ranges.end());
    return std::move(ranges);
  }

 private:
  const Image &image_;
  int64_t shift;
  std::vector<FrameRange> ranges;
};

std::optional<llvm::StringRef> section_name(const llvm::object::SectionRef &section) {
  llvm::Expected<llvm::StringRef> name = section.getName();
  if (!name) {
    llvm::consumeError(name.takeError());
    return std::nullopt;
  }
  return *name;
}

// The object file's addresses against the image's, matched through the first
// executable section that the image holds under the same name at the same size.
int64_t address_shift(const Image &image, const llvm::object::ObjectFile &file) {
  for (const llvm::object::SectionRef &section : file.sections()) {
    const std::optional<llvm::StringRef> name = section_name(section);
    if (!name || !section.isText())
      continue;
    for (const Segment &segment : image.segments)
      if (segment.executable && segment.name == name->str())
        return static_cast<int64_t>(segment.start) - static_cast<int64_t>(section.getAddress());
  }
  return 0;
}

// The CIE facts that its FDEs need: how their addresses are encoded, and
// whether they describe signal trampolines.
struct cie_facts {
  uint8_t encoding = llvm::dwarf::DW_EH_PE_absptr;
  uint8_t lsda_encoding = llvm::dwarf::DW_EH_PE_omit;
  bool augmented = false;  // its FDEs carry augmentation data ('z')
  bool signal_frame = false;
};

// The augmentation of the CIE that starts at `at`; nothing for one that does
// not parse.
std::optional<cie_facts> read_cie(const llvm::DWARFDataExtractor &data, uint64_t at, uint64_t end,
                                  uint64_t section_address) {
  // `at` is the CIE's start, its length field.
  uint64_t offset = at;
  if (data.getU32(&offset) == 0xFFFFFFFF)
    data.getU64(&offset);
  if (data.getU32(&offset) != 0)
    return std::nullopt;  // what the FDE points at is no CIE
  const uint8_t version = data.getU8(&offset);
  const char *augmentation = data.getCStr(&offset);
  if (augmentation == nullptr || offset > end || (version != 1 && version != 3 && version != 4))
    return std::nullopt;
  const llvm::StringRef text(augmentation);
  if (version == 4) {
    offset += 2;  // address and segment selector sizes
  }
  if (text.contains("eh"))
    offset += data.getAddressSize();
  data.getULEB128(&offset);  // code alignment
  data.getSLEB128(&offset);  // data alignment
  if (version == 1)
    data.getU8(&offset);
  else
    data.getULEB128(&offset);  // return address register
  cie_facts facts;
  if (!text.startswith("z"))
    return offset <= end ? std::optional<cie_facts>(facts) : std::nullopt;
  data.getULEB128(&offset);  // the augmentation data's length
  facts.augmented = true;
  for (const char c : text.drop_front()) {
    if (offset > end)
      return std::nullopt;
    if (c == 'R') {
      facts.encoding = data.getU8(&offset);
    } else if (c == 'L') {
      facts.lsda_encoding = data.getU8(&offset);
    } else if (c == 'P') {
      const uint8_t personality = data.getU8(&offset);
      if (!data.getEncodedPointer(&offset, personality, section_address + offset))
        return std::nullopt;
    } else if (c == 'S') {
      facts.signal_frame = true;
    } else if (c != 'B' && c != 'G') {
      break;  // an augmentation this reader does not know: the rest is opaque
    }
  }
  return facts;
}

// The landing pads of the call-site table at `lsda` (an image address) of the
// function whose record starts at `function`: the table's header (where pads
// count from, the type table's encoding and offset, the call sites' encoding
// and length), then one row per call site (start, length, pad, action).
void add_landing_pads(const Image &image, uint32_t lsda, uint32_t function,
                      std::vector<LandingPad> &pads) {
  const Segment *segment = image.segment_at(lsda);
  if (!segment || lsda - segment->start >= segment->stored)
    return;
  const llvm::DWARFDataExtractor data(
      llvm::StringRef(reinterpret_cast<const char *>(segment->data), segment->stored), true,
      static_cast<uint8_t>(image.bitness / 8));
  const uint64_t base = segment->start;
  uint64_t at = lsda - segment->start;
  auto encoded = [&](uint8_t encoding) -> std::optional<uint64_t> {
    const llvm::Optional<uint64_t> value = data.getEncodedPointer(&at, encoding, base + at);
    return value ? std::optional<uint64_t>(*value) : std::nullopt;
  };
  uint64_t pads_from = function;
  const uint8_t lpstart_encoding = data.getU8(&at);
  if (lpstart_encoding != llvm::dwarf::DW_EH_PE_omit) {
    const std::optional<uint64_t> start = encoded(lpstart_encoding);
    if (!start)
      return;
    pads_from = *start;
  }
  if (data.getU8(&at) != llvm::dwarf::DW_EH_PE_omit)
    data.getULEB128(&at);  // where the type table starts
  const uint8_t site_encoding = data.getU8(&at);
  const uint64_t sites_length = data.getULEB128(&at);
  const uint64_t sites_end = at + sites_length;
  if (sites_end > segment->stored)
    return;
  while (at < sites_end) {
    const uint64_t row = at;
    const std::optional<uint64_t> start = encoded(site_encoding);
    const std::optional<uint64_t> length = encoded(site_encoding);
    const std::optional<uint64_t> pad = encoded(site_encoding & 0x0F);
    data.getULEB128(&at);  // the action
    if (!start || !length || !pad || at <= row || at > sites_end)
      return;
    const uint64_t ea = pads_from + *pad;
    if (*pad != 0 && ea <= 0xFFFFFFFFu)
      pads.push_back({function, static_cast<uint32_t>(ea)});
  }
}

// The FDEs of `.eh_frame`, read record by record: only their address ranges,
// never their call-frame programs, so that a large library's table costs no
// memory beyond its CIEs' facts. Every length and offset is checked against the
// section, and the walk stops at the first record that does not fit.
void add_eh_frame(const llvm::object::ObjectFile &file, range_collector &ranges,
                  std::vector<LandingPad> *landing_pads) {
  for (const llvm::object::SectionRef &section : file.sections()) {
    const std::optional<llvm::StringRef> name = section_name(section);
    if (!name || *name != ".eh_frame")
      continue;
    llvm::Expected<llvm::StringRef> contents = section.getContents();
    if (!contents) {
      llvm::consumeError(contents.takeError());
      return;
    }
    const uint64_t base = section.getAddress();
    const llvm::DWARFDataExtractor data(*contents, file.isLittleEndian(),
                                        static_cast<uint8_t>(file.getBytesInAddress()));
    std::map<uint64_t, std::optional<cie_facts>> cies;
    // A call-site table belongs to one function: it is read for the first
    // record that names it only, so that records sharing one cost it once (a
    // forged file's 20,000 records on one table of 20,000 sites held 400
    // million pads).
    std::unordered_set<uint32_t> tables_read;
    const uint64_t size = contents->size();
    for (uint64_t offset = 0; offset + 4 <= size;) {
      uint64_t length = data.getU32(&offset);
      if (length == 0)
        break;  // the terminator
      if (length == 0xFFFFFFFF) {
        if (offset + 8 > size)
          break;
        length = data.getU64(&offset);
      }
      const uint64_t id_at = offset;
      if (length < 4 || length > size - id_at)
        break;
      const uint64_t end = id_at + length;
      offset = end;
      uint64_t id_offset = id_at;
      const uint32_t id = data.getU32(&id_offset);
      if (id == 0)
        continue;  // a CIE, read when an FDE names it
      if (id > id_at)
        continue;
      const uint64_t cie_at = id_at - id;
      auto known = cies.find(cie_at);
      if (known == cies.end())
        known = cies.emplace(cie_at, read_cie(data, cie_at, size, base)).first;
      if (!known->second)
        continue;
      uint64_t at = id_at + 4;
      // A pc-relative pointer counts from its own address.
      const llvm::Optional<uint64_t> begin =
          data.getEncodedPointer(&at, known->second->encoding, base + at);
      const llvm::Optional<uint64_t> range =
          data.getEncodedPointer(&at, known->second->encoding & 0x0F, base);
      if (!begin || !range || at > end)
        continue;
      // A signal frame's record starts one byte before its trampoline, so
      // that unwinders looking up the return address less one find it.
      const uint64_t before = known->second->signal_frame && *range > 1 ? 1 : 0;
      ranges.add(*begin + before, *range - before);
      const cie_facts &facts = *known->second;
      if (!landing_pads || !facts.augmented || facts.lsda_encoding == llvm::dwarf::DW_EH_PE_omit)
        continue;
      data.getULEB128(&at);  // the augmentation data's length
      const llvm::Optional<uint64_t> lsda =
          data.getEncodedPointer(&at, facts.lsda_encoding, base + at);
      if (lsda && *lsda != 0 && at <= end) {
        const std::optional<uint32_t> table = ranges.image_address(*lsda);
        const std::optional<uint32_t> function = ranges.image_address(*begin);
        if (table && function && tables_read.insert(*table).second)
          add_landing_pads(ranges.image(), *table, *function, *landing_pads);
      }
    }
    return;
  }
}

// The handler that the unwind information at `unwind` (an object file
// address) names, when it is the C runtime's __C_specific_handler (an
// import's thunk or a function of that name): the scopes' jump targets (their
// __except blocks) as landing pads of the function at `function`. The
// handler's RVA follows the unwind codes (an even count of two-byte slots);
// its data, the scope table, follows it: a count, then (begin, end, handler or
// filter, target) RVAs. Only bytes that the file holds are read.
void add_scope_targets(const range_collector &ranges, uint64_t base, uint64_t unwind,
                       uint32_t function, std::vector<LandingPad> &pads) {
  uint8_t header[4];
  if (!ranges.read_held(unwind, header, sizeof header))
    return;
  const uint8_t flags = header[0] >> 3;
  if (!(flags & (unwind_exception_handler | unwind_termination_handler)) ||
      (flags & unwind_chained))
    return;
  const uint64_t handler_at = unwind + 4 + 2 * ((uint32_t(header[2]) + 1) & ~1u);
  uint32_t handler_and_count[2];
  if (!ranges.read_held(handler_at, handler_and_count, sizeof handler_and_count))
    return;
  const std::optional<uint32_t> handler = ranges.image_address(base + handler_and_count[0]);
  if (!handler)
    return;
  const Image &image = ranges.image();
  const std::string *imported = image.plt_name(*handler);
  const ImageFunction *named = image.function_at(*handler);
  const bool c_specific = (imported && *imported == "__C_specific_handler") ||
                          (named && named->start == *handler && named->name == "__C_specific_handler");
  const uint32_t count = handler_and_count[1];
  if (!c_specific || count == 0 || count > max_scopes)
    return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t scope[4];  // begin, end, handler or filter, target
    if (!ranges.read_held(handler_at + 8 + uint64_t(i) * sizeof scope, scope, sizeof scope))
      return;
    if (scope[3] == 0)
      continue;  // a __finally: its handler is a routine of its own
    if (const std::optional<uint32_t> pad = ranges.image_address(base + scope[3]))
      pads.push_back({function, *pad});
  }
}

// The exception directory of a PE32+, read through the image: LLVM bounds an
// RVA by its section's virtual size, not by the bytes the file holds, so its
// pointers may run past the file. Entries are read while the file holds them;
// an unwind record in bytes the file does not hold reads as zero (not chained).
void add_pdata(const llvm::object::COFFObjectFile &file, range_collector &ranges,
               std::vector<LandingPad> *landing_pads) {
  if (!file.getPE32PlusHeader())
    return;
  const llvm::object::data_directory *directory =
      file.getDataDirectory(llvm::COFF::EXCEPTION_TABLE);
  if (!directory || directory->RelativeVirtualAddress == 0 || directory->Size == 0)
    return;
  using entry_t = llvm::object::coff_runtime_function_x64;
  const uint64_t base = file.getImageBase();
  const uint64_t table = base + directory->RelativeVirtualAddress;
  const uint64_t count = directory->Size / sizeof(entry_t);
  for (uint64_t i = 0; i < count; ++i) {
    entry_t entry;
    if (!ranges.read_held(table + i * sizeof entry, &entry, sizeof entry))
      break;
    const uint32_t begin = entry.BeginAddress, end = entry.EndAddress;
    if (end <= begin)
      continue;
    uint8_t version_and_flags = 0;
    if (!ranges.read(base + entry.UnwindInformation, &version_and_flags, 1))
      continue;
    if ((version_and_flags >> 3) & unwind_chained)
      continue;
    ranges.add(base + begin, end - begin);
    const std::optional<uint32_t> function = ranges.image_address(base + begin);
    if (landing_pads && function)
      add_scope_targets(ranges, base, base + entry.UnwindInformation, *function, *landing_pads);
  }
}

}  // namespace

std::vector<FrameRange> frame_ranges(const Image &image, std::vector<LandingPad> *landing_pads) {
  if (!image.file || image.file->empty())
    return {};
  return frame_ranges(image, image.file->data(), image.file->size(), landing_pads);
}

std::vector<FrameRange> frame_ranges(const Image &image, const uint8_t *data, size_t size,
                                     std::vector<LandingPad> *landing_pads) {
  if (size == 0)
    return {};
  const llvm::MemoryBufferRef buffer(
      llvm::StringRef(reinterpret_cast<const char *>(data), size), image.path);
  llvm::Expected<std::unique_ptr<llvm::object::ObjectFile>> object =
      llvm::object::ObjectFile::createObjectFile(buffer);
  if (!object) {
    llvm::consumeError(object.takeError());
    return {};
  }
  const llvm::object::ObjectFile &file = **object;
  range_collector ranges(image, address_shift(image, file));
  add_eh_frame(file, ranges, landing_pads);
  if (const auto *coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(&file))
    add_pdata(*coff, ranges, landing_pads);
  if (landing_pads) {
    std::sort(landing_pads->begin(), landing_pads->end(),
              [](const LandingPad &a, const LandingPad &b) { return a.pad < b.pad; });
    landing_pads->erase(std::unique(landing_pads->begin(), landing_pads->end(),
                                    [](const LandingPad &a, const LandingPad &b) {
                                      return a.pad == b.pad;
                                    }),
                        landing_pads->end());
  }
  return ranges.take();
}

frame_reading::frame_reading(Image layout, const uint8_t *data, size_t size)
    : layout_(std::move(layout)), data_(data), size_(size) {
  const auto read = [this, data, size] {
    records read;
    read.first = frame_ranges(layout_, data, size, &read.second);
    return read;
  };
  try {
    read_ = std::async(std::launch::async, read).share();
  } catch (const std::system_error &) {
    // No thread left: read here, as the caller would have.
    std::promise<records> done;
    done.set_value(read());
    read_ = done.get_future().share();
  }
}

bool frame_reading::reads(const Image &image) const {
  const auto same = [](const Segment &a, const Segment &b) {
    return a.name == b.name && a.start == b.start && a.size == b.size && a.data == b.data &&
           a.stored == b.stored && a.executable == b.executable;
  };
  return image.file && image.file->data() == data_ && image.file->size() == size_ &&
         image.path == layout_.path && image.format == layout_.format &&
         image.bitness == layout_.bitness &&
         std::equal(image.segments.begin(), image.segments.end(), layout_.segments.begin(),
                    layout_.segments.end(), same);
}

std::vector<FrameRange> frame_reading::ranges(std::vector<LandingPad> *landing_pads) const {
  const records &read = read_.get();
  if (landing_pads)
    *landing_pads = read.second;
  return read.first;
}

}  // namespace sim
