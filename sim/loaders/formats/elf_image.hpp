#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "name_table.hpp"

namespace sim {

class FlowStore;
class frame_reading;

// A file that cannot be loaded; what() is one line, "PATH: reason".
class load_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws load_error "PATH: REASON".
[[noreturn]] void fail_load(const std::string &path, const std::string &reason);
// "0x1f" for 31: how addresses and values read in load errors.
std::string hex_text(uint64_t value);

// One allocated section of the image at its link address. `data` points at the
// `stored` bytes that the file supplies, inside the image's file buffer (never a
// copy, however many sections alias them); from start + stored up to end() the
// memory reads as zero (.bss and the like), so a hostile size never turns into an
// allocation.
struct Segment {
  std::string name;
  uint32_t start = 0;
  uint32_t size = 0;
  const uint8_t *data = nullptr;
  uint32_t stored = 0;
  bool executable = false;

  uint32_t end() const { return start + size; }
  bool contains(uint32_t ea) const { return ea >= start && ea - start < size; }
  // The n bytes at ea when all lie in this segment (zero past its stored
  // bytes); false otherwise. ea must be contained.
  bool read(uint32_t ea, void *out, size_t n) const;
  // A little-endian word at ea, read as read() does.
  std::optional<uint32_t> read32(uint32_t ea) const;
  // Whether ea is an executable byte that the file holds. ea must be contained.
  bool holds_code(uint32_t ea) const { return executable && ea - start < stored; }
};

// Where a function's start was learnt, strongest first: the file's symbol
// table; its exported (dynamic) symbols; its entry point, or main found from
// it; what the program loader runs (.init, .fini and their arrays); a
// call-frame record; then, from decoding, a direct call, a tail jump; a
// relocated pointer (ELF relative relocation, PE base relocation); an address
// that code takes (`lea`, `mov`, `push` of an immediate); an aligned word in
// data; a likely start in bytes that no function holds.
enum class FunctionSource : uint8_t {
  symbol,
  export_table,
  entry,
  init_fini,
  call_frame,
  call,
  tail_jump,
  relocation,
  code_address,
  data_pointer,
  gap_scan,
};
constexpr size_t function_source_count = static_cast<size_t>(FunctionSource::gap_scan) + 1;

// The source's name in reports: "symbol", "export", "entry", "init-fini",
// "call-frame", "call", "tail-jump", "relocation", "code-address",
// "data-pointer", "gap-scan".
const char *function_source_name(FunctionSource source);

// A function symbol (STT_FUNC or STT_GNU_IFUNC, nonzero size; in a PE image,
// see load_pe) at [start, end).
// Every symbol at one start address is merged here: `name` is the preferred one
// (global before weak before local, fewer leading underscores, then shorter,
// then alphabetical), the others are in `aliases` in that same order. C++ names
// are demangled.
struct ImageFunction {
  Name name;
  std::vector<Name> aliases;
  uint32_t start = 0;
  uint32_t end = 0;
  FunctionSource source = FunctionSource::symbol;
  // Entries besides start inside [start, end), ascending: the landing pads
  // that exceptions enter by, and the further pieces of a split-off cold part.
  std::vector<uint32_t> entries;

  bool contains(uint32_t ea) const { return ea >= start && ea < end; }
};

// A pointer into an executable segment that a relocation of the file sets:
// the word at `at` holds `target` once the image is loaded.
struct CodePointer {
  uint32_t at = 0;
  uint32_t target = 0;
};

// A whole file's bytes, never written: mapped from the file (a large
// regular one, whose pages the system then shares with every process that
// maps it, worker processes included) or held in memory.
class FileBytes {
 public:
  explicit FileBytes(std::shared_ptr<const std::vector<uint8_t>> held);
  // The `size` bytes mapped at `mapped`, unmapped with this.
  FileBytes(const uint8_t *mapped, size_t size);
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  ~FileBytes();

  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes are the file's pages, not a copy of them.
  bool mapped() const { return mapped_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> held_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// The processor whose instructions an image holds.
enum class Machine : uint8_t { x86, aarch64 };

struct Image {
  std::string path;
  std::string format;                           // "ELF" or "PE"
  std::shared_ptr<const FileBytes> file;        // the whole file; segments point into it
  Machine machine = Machine::x86;
  int bitness = 0;                              // 32 (i386) or 64 (x86-64, AArch64)
  uint32_t entry = 0;                           // e_entry, or the PE entry point
  std::vector<Segment> segments;                // ascending start
  std::vector<ImageFunction> functions;         // ascending start, one per start address
  // ELF data symbols (STT_OBJECT, nonzero size, defined) in the same form,
  // ascending start, one per start (the first the symbol table lists there).
  std::vector<ImageFunction> data_objects;
  // Untyped labels in code (PE COFF symbols without the function type, and
  // the section symbols that mark where a piece of code starts, named by
  // their section as `.text$x`), start only, ascending (several may share
  // one): names, and functions only where discovery finds code
  // that no other function holds (see discover_functions).
  std::vector<ImageFunction> code_labels;
  // The relocated pointers into code (ELF R_*_RELATIVE and IRELATIVE, PE base
  // relocations), ascending by `at`.
  std::vector<CodePointer> code_pointers;
  // Whether the file carries relocations that mark its pointers, so that a
  // word that none of them covers is no pointer of a loaded image.
  bool relocations_mark_pointers = false;
  // Whether the image may be loaded at another base than the linked one, so
  // that every absolute address in it carries a relocation (an ELF shared
  // object or PIE, a PE with base relocations): an absolute immediate in
  // code that no relocation sets is a number, not an address.
  bool relocates_absolute_addresses = false;
  // Names are shared (see Name): a name that a thousand slots carry is held
  // once, and every table holds at most an entry per few bytes of the file.
  std::map<uint32_t, Name> plt_entries;  // PLT stub address -> callee name
  std::map<uint32_t, Name> got_slots;    // GOT slot address -> symbol name
  // PE only: import address table slot -> the lower-case name of the DLL that
  // got_slots' name comes from, as in "kernel32.dll".
  std::map<uint32_t, Name> import_modules;
  // PE only: the base the file was linked for and the one the image is at.
  // They differ when the linked one leaves no room below 4 GiB (a 64-bit
  // image, moved to a base that fits) or another was asked for; then
  // moved_addresses counts the base relocations applied (0 for a file
  // without them, whose absolute addresses still point at the linked base).
  uint64_t linked_base = 0;
  uint32_t image_base = 0;
  size_t moved_addresses = 0;
  bool rebased() const { return format == "PE" && linked_base != image_base; }
  // Functions found never to return to their callers although no name says
  // so (see infer_noreturn), ascending start, each with the reason a listing
  // gives at a call: "every path calls luaD_throw".
  std::map<uint32_t, std::string> noreturn_functions;
  // The flows that discovery built (see FlowStore): filled while it runs,
  // read-only once it is done; analyze_function takes them where they hold.
  // None for an image that discovery did not go over, and none for a copy
  // whose bytes differ.
  std::shared_ptr<FlowStore> kept_flows;
  // The call-frame records that the reader started reading beside its other
  // parts (see frame_reading), for discovery to take; none when it did not.
  std::shared_ptr<const frame_reading> frames_ahead;

  // The segment that holds ea, or null.
  const Segment *segment_at(uint32_t ea) const;
  // The function with the highest start at or below ea that contains ea, or null.
  const ImageFunction *function_at(uint32_t ea) const;
  // The first function (in start order) whose name or alias is `name`, or null.
  const ImageFunction *function_named(const std::string &name) const;
  // The callee name of the PLT stub at ea, or null.
  const std::string *plt_name(uint32_t ea) const;
  // Why the function starting at ea never returns, when it was found so
  // (noreturn_functions); null otherwise.
  const std::string *noreturn_reason(uint32_t ea) const;
  // ea is a PLT stub or inside a section whose name starts with `.plt`.
  bool in_plt(uint32_t ea) const;
  // Where i386 PIC code's GOT base points: the start of .got.plt, else of
  // .got, else 0.
  uint32_t got_base() const;

  // Copies n bytes at ea into out; false when any of them lies outside every
  // segment. Bytes beyond a segment's file contents read as zero.
  bool read(uint32_t ea, void *out, size_t n) const;
  std::optional<uint32_t> read32(uint32_t ea) const;
  std::optional<uint64_t> read64(uint32_t ea) const;

  // The code bytes at ea up to the end of its segment's file contents; nullptr
  // (and *available = 0) when ea is not in an executable segment.
  const uint8_t *code_at(uint32_t ea, size_t *available) const;
};

// The segments in address order; of two that overlap (only a malformed file
// has them) the first in the file's order keeps the addresses, the other goes.
void sort_segments(std::vector<Segment> &segments);

// The whole file at path, mapped when it is a regular file of at least
// mapped_file_size bytes, else read. Throws load_error "PATH: no such file",
// "PATH: is a directory" and the like.
std::shared_ptr<const FileBytes> read_file_bytes(const std::string &path);
// Below this, reading a file costs less than mapping it.
constexpr size_t mapped_file_size = size_t(1) << 20;

// Loads an ELF32 i386, ELF64 x86-64 or ELF64 AArch64 executable or shared
// object at its link addresses. Throws load_error for a missing, empty, truncated or foreign file,
// or one with an address above 4 GiB.
Image load_elf(const std::string &path);

// The same from bytes already in memory; `name` stands for the path in messages.
Image load_elf_bytes(const std::string &name, const uint8_t *data, size_t size);
// The same from a file already read, which the image keeps.
Image load_elf_file(const std::string &name, std::shared_ptr<const FileBytes> file);
Image load_elf_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file);

struct PeLoadOptions;

// The file at path through the reader its first bytes call for: PE for `MZ`
// (placed as pe_options say), else ELF (whose reader refuses what is
// neither). Reads the file once.
Image load_binary(const std::string &path, const PeLoadOptions &pe_options);
Image load_binary(const std::string &path);
// The same from a file already read, which the image keeps; `name` stands for
// the path in messages.
Image load_binary_file(const std::string &name, std::shared_ptr<const FileBytes> file,
                       const PeLoadOptions &pe_options);
Image load_binary_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file,
                       const PeLoadOptions &pe_options);
Image load_binary_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file);

}  // namespace sim
