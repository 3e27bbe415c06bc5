#pragma once
// Private to sim/loaders: the jump tables that x86 indirect jumps read, and
// their targets read from the image, bounded and checked.

#include <cstdint>
#include <optional>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// A jump table that an indirect jump reads: `count` entries of `entry_size`
// bytes at `address`, each a target, or a signed offset from `base` when
// `relative`. A soft count comes from the index's width alone (a zero-extended
// byte): the table may be shorter, so reading stops at the first entry that is
// not an address of code. Only a table of addresses may have one: read past
// its end, a table of offsets from another base would give targets inside
// instructions.
//
// A table whose index nothing bounds (a switch that the compiler knew to
// cover every value, as clang leaves them) is read by its extent: `within`
// is the function's range; the table ends before the first entry that is no
// address of code, and after its last entry into the function (in a table of
// addresses, entries into code outside it, a cold part's, may come between; a
// table of offsets ends at its first entry outside).
struct jump_table {
  uint32_t address = 0;
  unsigned entry_size = 0;
  bool relative = false;
  uint32_t base = 0;
  uint32_t count = 0;
  bool soft = false;
  uint32_t within_start = 0, within_end = 0;  // by extent: the function's range
  // No table in memory: entry i is address + i * entry_size, code laid out
  // in strides that a bounded index scaled picks (glibc's memmove).
  bool strided = false;
};

// The target in entry i of `table`; nothing when the entry cannot be read.
std::optional<uint32_t> table_entry(const Image &image, const jump_table &table, uint32_t i);

// The distinct targets of `table` in table order: an entry that is not an
// address of code is skipped, or ends a table of soft count or read by
// extent (see jump_table). No table runs into the next data symbol of the image, nor past the
// end of the one that holds it. *read, when given, is the number of entries
// read.
std::vector<uint32_t> table_targets(const Image &image, const jump_table &table,
                                    uint32_t *read = nullptr);

}  // namespace sim
