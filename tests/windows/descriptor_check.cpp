// Reads a 32-bit module file the way a loader would, without loading it: the
// export directory must hold exactly one entry, ordinal 1 without a name, and
// that entry must be the nine 32-bit fields of the descriptor, with a base
// relocation on every pointer so that the record survives a rebased load.
//
// Usage: descriptor_check MODULE.plw
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint16_t PE32_MAGIC = 0x10b;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr int DIR_EXPORT = 0;
constexpr int DIR_BASERELOC = 5;
constexpr int REL_BASED_HIGHLOW = 3;
// Nine fields of 4 bytes make a record of 36 bytes.
constexpr uint32_t DESCRIPTOR_FIELDS = 9;

// Either size may be the larger: a section with more memory than file data is zero-filled past
// file_size, and file data may be padded past virtual_size.
struct Section {
  uint32_t rva, virtual_size, file_offset, file_size, characteristics;
};

// Holds the whole file and answers by file offset or by RVA. parse() must succeed before the RVA
// methods are of use, as they rest on the section and directory tables it fills. Reads outside the
// data answer 0 instead of failing.
class Image {
 public:
  explicit Image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Parses the headers; answers the reason on failure.
  std::optional<std::string> parse() {
    if (bytes_.size() < 0x40 || u16_at(0) != 0x5a4d)
      return "no MZ header";
    // The word at 0x3c is the file offset of the PE signature. An offset past the end needs no
    // test of its own, because u32_at then answers 0 and the signature does not match.
    const uint32_t pe = u32_at(0x3c);
    if (u32_at(pe) != 0x00004550)
      return "no PE signature";
    const uint16_t section_count = u16_at(pe + 6);
    const uint16_t optional_size = u16_at(pe + 20);
    // The signature takes 4 bytes and the file header 20, so the optional header starts 24 past
    // the signature.
    const uint32_t opt = pe + 24;
    if (u16_at(opt) != PE32_MAGIC)
      return "not a 32-bit image (optional header magic is not 0x10b)";
    image_base_ = u32_at(opt + 28);
    const uint32_t directory_count = u32_at(opt + 92);
    // The count comes from the file, so it is capped at the 16 directories that the format
    // defines. Each is an RVA and a size, 8 bytes together.
    for (uint32_t i = 0; i < directory_count && i < 16; ++i)
      directories_.push_back({u32_at(opt + 96 + 8 * i), u32_at(opt + 100 + 8 * i)});
    // The section table follows the optional header at its declared size, in records of 40 bytes.
    // The offsets are read in the order of Section's fields, not in file order.
    for (uint32_t i = 0, at = opt + optional_size; i < section_count; ++i, at += 40)
      sections_.push_back(
          {u32_at(at + 12), u32_at(at + 8), u32_at(at + 20), u32_at(at + 16), u32_at(at + 36)});
    return std::nullopt;
  }

  uint32_t image_base() const { return image_base_; }
  // A directory that the file does not list reads as {0, 0}, which main reports as absent and
  // relocated() walks zero times.
  std::pair<uint32_t, uint32_t> directory(int i) const {
    return i < static_cast<int>(directories_.size()) ? directories_[i]
                                                     : std::pair<uint32_t, uint32_t>{0, 0};
  }
  const Section *section_of(uint32_t rva) const {
    for (const Section &s : sections_)
      if (rva >= s.rva && rva - s.rva < std::max(s.virtual_size, s.file_size))
        return &s;
    return nullptr;
  }
  // The file offset of an RVA that the file backs; nothing for bss or garbage.
  std::optional<uint32_t> offset_of(uint32_t rva, uint32_t length) const {
    const Section *s = section_of(rva);
    // The sum is made in 64 bits so that a large length cannot wrap. For a section at RVA 0x2000
    // with 0x200 bytes at file offset 0x600, four bytes at 0x2010 are at 0x610, while four at
    // 0x21fe would end at 0x202 and give nothing.
    if (s == nullptr || rva - s->rva + uint64_t{length} > s->file_size)
      return std::nullopt;
    return s->file_offset + (rva - s->rva);
  }
  // An RVA without file data reads as 0, just like a stored zero. Where the difference matters,
  // main asks offset_of as well.
  uint32_t u32_rva(uint32_t rva) const {
    const auto at = offset_of(rva, 4);
    return at ? u32_at(*at) : 0;
  }
  uint16_t u16_at(uint64_t at) const {
    return at + 2 <= bytes_.size() ? bytes_[at] | bytes_[at + 1] << 8 : 0;
  }
  uint32_t u32_at(uint64_t at) const {
    // Little-endian, low half first: the bytes 10 20 00 10 give 0x2010 and 0x1000, so 0x10002010.
    // The 64-bit offset keeps `at + 4` from wrapping.
    return at + 4 <= bytes_.size() ? uint32_t{u16_at(at)} | uint32_t{u16_at(at + 2)} << 16 : 0;
  }
  std::string string_at(uint32_t rva) const {
    std::string text;
    // Each character is looked up afresh, so the text ends at a NUL or at the end of the section's
    // file data, whichever comes first. An RVA without file data gives an empty string.
    for (auto at = offset_of(rva, 1); at && *at < bytes_.size() && bytes_[*at] != 0;
         at = offset_of(++rva, 1))
      text += static_cast<char>(bytes_[*at]);
    return text;
  }
  // Every RVA that a HIGHLOW base relocation patches.
  std::set<uint32_t> relocated() const {
    std::set<uint32_t> patched;
    const auto [start, size] = directory(DIR_BASERELOC);
    // Each block is a page RVA, a size that includes this 8-byte header, and then 2-byte entries.
    // A size below 8 ends the walk, since a size of 0 would keep it on the same block forever.
    for (uint32_t block = start; block + 8 <= start + size;) {
      const uint32_t page = u32_rva(block), block_size = u32_rva(block + 4);
      if (block_size < 8)
        break;
      for (uint32_t entry = block + 8; entry + 2 <= block + block_size; entry += 2) {
        const auto at = offset_of(entry, 2);
        const uint16_t value = at ? u16_at(*at) : 0;
        // The top 4 bits are the type and the low 12 the offset in the page: 0x3024 in the block
        // of page 0x5000 is type 3 and patches 0x5024. Padding entries have another type and are
        // skipped.
        if (value >> 12 == REL_BASED_HIGHLOW)
          patched.insert(page + (value & 0xfff));
      }
      block += block_size;
    }
    return patched;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t image_base_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> directories_;
  std::vector<Section> sections_;
};

int failures = 0;

// A failure is counted but does not stop the run, so one run reports as many faults as it can;
// main returns where later checks depend on earlier ones.
void check(bool ok, const std::string &what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok)
    ++failures;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

// Exits with 2 for wrong usage or a file that cannot be opened, 1 for a file that fails to parse
// or fails a check, and 0 when every check holds.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: descriptor_check MODULE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "descriptor_check: %s: cannot open\n", argv[1]);
    return 2;
  }
  Image image(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  if (auto why = image.parse()) {
    std::fprintf(stderr, "descriptor_check: %s: %s\n", argv[1], why->c_str());
    return 1;
  }

  const uint32_t exports = image.directory(DIR_EXPORT).first;
  // 40 bytes is the size of the export directory, so its counts and table address are all covered
  // by this one test.
  check(exports != 0 && image.offset_of(exports, 40).has_value(), "export directory present");
  const uint32_t ordinal_base = image.u32_rva(exports + 16);
  const uint32_t function_count = image.u32_rva(exports + 20);
  const uint32_t name_count = image.u32_rva(exports + 24);
  check(function_count == 1, "one exported entry (found " + std::to_string(function_count) + ")");
  check(name_count == 0, "no exported names (found " + std::to_string(name_count) + ")");
  check(ordinal_base == 1, "ordinal base 1 (found " + std::to_string(ordinal_base) + ")");
  // The next step takes the first slot of the address table for ordinal 1, which is right only
  // with ordinal base 1 and one entry present.
  if (failures != 0)
    return 1;

  // Two reads: the directory holds at +28 the RVA of the address table, and that table's first
  // slot holds the RVA of the descriptor.
  const uint32_t descriptor = image.u32_rva(image.u32_rva(exports + 28));
  const Section *home = image.section_of(descriptor);
  check(image.offset_of(descriptor, 4 * DESCRIPTOR_FIELDS).has_value(),
        "ordinal 1 names " + std::to_string(4 * DESCRIPTOR_FIELDS) + " bytes of file data at RVA " +
            hex(descriptor));
  check(home != nullptr && (home->characteristics & SCN_MEM_EXECUTE) == 0,
        "the descriptor is data, not code");
  if (failures != 0)
    return 1;

  std::vector<uint32_t> field;
  for (uint32_t i = 0; i < DESCRIPTOR_FIELDS; ++i)
    field.push_back(image.u32_rva(descriptor + 4 * i));
  // Pointers in the file are absolute addresses for the preferred base: 0x10002010 with base
  // 0x10000000 is RVA 0x2010.
  const auto rva_of = [&](uint32_t va) { return va - image.image_base(); };
  const auto is_code = [&](uint32_t va) {
    // Null is ruled out before the conversion, as subtracting the base from 0 would wrap to an
    // unrelated RVA.
    const Section *s = va != 0 ? image.section_of(rva_of(va)) : nullptr;
    return s != nullptr && (s->characteristics & SCN_MEM_EXECUTE) != 0;
  };
  const std::set<uint32_t> relocated = image.relocated();

  check(field[0] == 76, "interface_version 76 (found " + std::to_string(field[0]) + ")");
  check(field[1] == 0x10, "plugin_flags 0x10 (found " + hex(field[1]) + ")");
  const char *const entries[] = {"init_entry", "term_entry", "run_entry"};
  for (int i = 0; i < 3; ++i)
    check(is_code(field[2 + i]),
          std::string(entries[i]) + " points into code (" + hex(field[2 + i]) + ")");
  check(field[2] != field[3] && field[3] != field[4] && field[2] != field[4],
        "three distinct entries");
  // These are indexes from 0, while the messages count from 1, so a failure here names field 6, 7
  // or 9.
  for (int i : {5, 6, 8})
    check(field[i] == 0,
          "field " + std::to_string(i + 1) + " is null (found " + hex(field[i]) + ")");
  const std::string name = field[7] != 0 ? image.string_at(rva_of(field[7])) : "";
  check(name == "Colorize loops", "display_name is \"Colorize loops\" (found \"" + name + "\")");
  for (uint32_t i = 0; i < DESCRIPTOR_FIELDS; ++i) {
    // The first two fields are plain numbers that a rebased load must leave alone. A null pointer
    // must have no relocation either, or a moved image would turn it into a non-null address.
    const bool pointer = field[i] != 0 && i >= 2;
    check(relocated.count(descriptor + 4 * i) == (pointer ? 1u : 0u),
          "field " + std::to_string(i + 1) + (pointer ? " has" : " has no") + " base relocation");
  }
  return failures == 0 ? 0 : 1;
}
