// What every image answers, whatever its format: lookups by address and name,
// reads of its bytes, and reading a file whole.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "elf_image.hpp"
#include "mapped_files.hpp"
#include "pe_image.hpp"

namespace sim {

namespace {

// The last 32-bit address, which read64 checks against before it adds 4.
constexpr uint64_t max_address = 0xFFFFFFFFu;

}  // namespace

// Does not return: callers go on after it as if the failed condition were ruled out.
void fail_load(const std::string &path, const std::string &reason) {
  throw load_error(path + ": " + reason);
}

// The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string hex_text(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Leaves the segments ascending and disjoint, which segment_at depends on. A segment that begins
// inside the last kept one is dropped whole, not clipped: of [0x1000, 0x3000), [0x2000, 0x4000)
// and [0x3000, 0x3800) the second goes and the third stays. The sort is stable, so of two with the
// same start the one listed first is tried first.
void sort_segments(std::vector<Segment> &segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment &a, const Segment &b) { return a.start < b.start; });
  std::vector<Segment> disjoint;
  for (Segment &segment : segments)
    if (disjoint.empty() || segment.start >= disjoint.back().end())
      disjoint.push_back(std::move(segment));
  segments = std::move(disjoint);
}

const char *function_source_name(FunctionSource source) {
  static const char *const names[function_source_count] = {
      "symbol", "export",     "entry",        "init-fini",    "call-frame", "call",
      "tail-jump", "relocation", "code-address", "data-pointer", "gap-scan"};
  // The names follow the order of the enumerators, so a new source needs its name at the same
  // position.
  const size_t index = static_cast<size_t>(source);
  return index < function_source_count ? names[index] : "unknown";
}

const Segment *Image::segment_at(uint32_t ea) const {
  // upper_bound finds the first segment that starts after ea, so the one before it is the only one
  // that can hold ea; contains then rules out a gap between the two.
  auto after = std::upper_bound(segments.begin(), segments.end(), ea,
                                [](uint32_t a, const Segment &s) { return a < s.start; });
  if (after == segments.begin())
    return nullptr;
  --after;
  return after->contains(ea) ? &*after : nullptr;
}

const ImageFunction *Image::function_at(uint32_t ea) const {
  // Needs functions ascending by start, as segment_at needs its segments.
  auto after = std::upper_bound(functions.begin(), functions.end(), ea,
                                [](uint32_t a, const ImageFunction &f) { return a < f.start; });
  if (after == functions.begin())
    return nullptr;
  --after;
  return after->contains(ea) ? &*after : nullptr;
}

// A linear scan over names and aliases. When several functions carry the name, the first in the
// list wins, even if it has it only as an alias.
const ImageFunction *Image::function_named(const std::string &name) const {
  for (const ImageFunction &function : functions) {
    if (function.name == name)
      return &function;
    if (std::find(function.aliases.begin(), function.aliases.end(), name) != function.aliases.end())
      return &function;
  }
  return nullptr;
}

const std::string *Image::plt_name(uint32_t ea) const {
  auto found = plt_entries.find(ea);
  return found == plt_entries.end() ? nullptr : &found->second.str();
}

const std::string *Image::noreturn_reason(uint32_t ea) const {
  auto found = noreturn_functions.find(ea);
  return found != noreturn_functions.end() ? &found->second : nullptr;
}

bool Image::in_plt(uint32_t ea) const {
  if (plt_name(ea))
    return true;
  const Segment *segment = segment_at(ea);
  // A prefix test, so ".plt.sec" and ".plt.got" count as well as ".plt".
  return segment && segment->name.compare(0, 4, ".plt") == 0;
}

// ".got.plt" wins wherever it stands in the list; ".got" is only remembered until the scan ends,
// and 0 means that neither exists.
uint32_t Image::got_base() const {
  uint32_t base = 0;
  for (const Segment &segment : segments) {
    if (segment.name == ".got.plt")
      return segment.start;
    if (segment.name == ".got")
      base = segment.start;
  }
  return base;
}

// ea must lie in the segment, which Image's reads make sure of through segment_at. The length is
// compared with the room left rather than added to ea, so a huge n cannot wrap around.
bool Segment::read(uint32_t ea, void *out, size_t n) const {
  if (n > end() - ea)
    return false;
  uint8_t *target = static_cast<uint8_t *>(out);
  // Bytes past the stored ones read as zero: with 0x200 bytes stored in a larger segment, four
  // bytes at offset 0x1fe are two from the file and two zeros.
  const size_t offset = ea - start;
  for (size_t i = 0; i < n; ++i)
    target[i] = offset + i < stored ? data[offset + i] : 0;
  return true;
}

std::optional<uint32_t> Segment::read32(uint32_t ea) const {
  uint8_t b[4];
  if (!read(ea, b, sizeof b))
    return std::nullopt;
  // Little-endian whatever the host: the bytes 78 56 34 12 give 0x12345678.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A read stays within one segment and fails at its end, even when another segment follows
// directly.
bool Image::read(uint32_t ea, void *out, size_t n) const {
  const Segment *segment = segment_at(ea);
  return segment && segment->read(ea, out, n);
}

std::optional<uint32_t> Image::read32(uint32_t ea) const {
  const Segment *segment = segment_at(ea);
  return segment ? segment->read32(ea) : std::nullopt;
}

std::optional<uint64_t> Image::read64(uint32_t ea) const {
  const std::optional<uint32_t> low = read32(ea);
  // Each half is looked up on its own, so a value may span two adjoining segments. Above
  // 0xFFFFFFFB ea + 4 would wrap to the start of the address space, so there the high half counts
  // as missing.
  const std::optional<uint32_t> high = ea <= max_address - 4 ? read32(ea + 4) : std::nullopt;
  if (!low || !high)
    return std::nullopt;
  return uint64_t(*high) << 32 | *low;
}

// Gives a pointer into the segment's own bytes, with no copy; *available stops at the last stored
// byte, so the zero-filled tail is not counted.
const uint8_t *Image::code_at(uint32_t ea, size_t *available) const {
  *available = 0;
  const Segment *segment = segment_at(ea);
  if (!segment || !segment->holds_code(ea))
    return nullptr;
  *available = segment->stored - (ea - segment->start);
  return segment->data + (ea - segment->start);
}

// data_ and size_ are taken from held_, as the parameter is already moved from; held_ therefore
// has to be initialized before them.
FileBytes::FileBytes(std::shared_ptr<const std::vector<uint8_t>> held)
    : held_(std::move(held)), data_(held_->data()), size_(held_->size()) {}

// Takes over the mapping, which the destructor unmaps.
FileBytes::FileBytes(const uint8_t *mapped, size_t size)
    : data_(mapped), size_(size), mapped_(true) {}

FileBytes::~FileBytes() {
  if (mapped_) {
    // The slot is freed first: once unmapped, the range can be reused, and a fault there would be
    // blamed on this file.
    forget_mapped_file(data_);
    ::munmap(const_cast<uint8_t *>(data_), size_);
  }
}

std::shared_ptr<const FileBytes> read_file_bytes(const std::string &path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      fail_load(path, "no such file");
    fail_load(path, std::string("cannot open (") + std::strerror(errno) + ")");
  }
  if (S_ISDIR(info.st_mode))
    fail_load(path, "is a directory");
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                        std::fclose);
  if (!file)
    fail_load(path, errno == EACCES ? std::string("permission denied")
                               : std::string("cannot open (") + std::strerror(errno) + ")");
  // Anything else, such as a pipe, an empty file or one whose size does not fit in 32 bits, is
  // read in chunks until its end.
  const bool regular = S_ISREG(info.st_mode) && info.st_size > 0 &&
                       static_cast<uint64_t>(info.st_size) <= std::numeric_limits<uint32_t>::max();
  // A large file is not copied: its pages come in as the threads that
  // decode it first touch them, shared with every other process mapping it.
  if (regular && static_cast<uint64_t>(info.st_size) >= mapped_file_size) {
    const size_t size = static_cast<size_t>(info.st_size);
    void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file.get()), 0);
    // A failed mapping is no error; the file is then copied by the loop below. A mapping that
    // succeeds outlives the closing of the stream.
    if (mapped != MAP_FAILED) {
      ::madvise(mapped, size, MADV_WILLNEED);
      note_mapped_file(static_cast<const uint8_t *>(mapped), size, path);
      return std::make_shared<const FileBytes>(static_cast<const uint8_t *>(mapped), size);
    }
  }
  std::vector<uint8_t> bytes;
  if (regular)
    bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  // fread returns 0 at the end and on an error alike, so only ferror tells a short read from a
  // whole file.
  if (std::ferror(file.get()))
    fail_load(path, std::string("read error (") + std::strerror(errno) + ")");
  return std::make_shared<const FileBytes>(
      std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

Image load_binary_file(const std::string &name, std::shared_ptr<const FileBytes> file,
                       const PeLoadOptions &pe_options) {
  // Whatever lacks the two letters, an empty file included, goes to the ELF loader, which then has
  // to report it.
  const bool pe = file->size() >= 2 && file->data()[0] == 'M' && file->data()[1] == 'Z';
  return pe ? load_pe_file(name, std::move(file), pe_options)
            : load_elf_file(name, std::move(file));
}

Image load_binary_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file,
                       const PeLoadOptions &pe_options) {
  // Shares the vector instead of copying its bytes.
  return load_binary_file(name, std::make_shared<const FileBytes>(std::move(file)), pe_options);
}

Image load_binary(const std::string &path, const PeLoadOptions &pe_options) {
  return load_binary_file(path, read_file_bytes(path), pe_options);
}

Image load_binary_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file) {
  return load_binary_file(name, std::move(file), PeLoadOptions{});
}

Image load_binary(const std::string &path) { return load_binary(path, PeLoadOptions{}); }

}  // namespace sim
