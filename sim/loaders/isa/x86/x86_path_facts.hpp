#pragma once
// Private to sim/loaders: what the flow builder knows about the general
// registers along the path by which it first reaches an instruction.

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "elf_image.hpp"
#include "x86_jump_tables.hpp"
#include "x86_registers.hpp"
#include "x86_stack_facts.hpp"

namespace sim {

// Shared by every path of one function: the numbering of values and the image.
struct path_context {
  const Image &image;
  uint32_t got_base;  // where i386 tables relative to an unknown base are taken to start from
  uint32_t next_id = 1;
};

// Facts along one path, updated instruction by instruction: which registers
// hold the same value, known constants (the GOT base that a PC thunk and an
// add computed, a `lea` of a table), upper bounds set by a compare and an
// unsigned conditional jump, an `and` mask or a zero-extended byte, and which
// registers hold a jump-table entry or a value read from a fixed slot. Facts
// about memory cover a few locations compared or stored in this path and a
// few slots of the frame; a call forgets the registers it may clobber and
// every location but the slots it cannot write (stack_facts::call_keeps).
// What each modelled instruction computes is in x86_path_values.cpp.
class path_facts {
 public:
  explicit path_facts(path_context &context);

  // The facts after `d`, which falls through or branches.
  void step(path_context &context, const decoded_instruction &d);
  // Narrows the facts after the conditional jump `d` to one of its edges.
  void follow_branch(const decoded_instruction &d, bool taken);

  // The address that the call or jump `d` reads its target from when that is
  // one fixed slot: `[rip+d]`, `[d]`, `[reg+d]` with reg's value known, or a
  // register loaded from such a slot.
  std::optional<uint32_t> target_slot(const decoded_instruction &d) const;
  // Where the jump `d` through a register goes when the register's value is
  // known (`lea rax, [label]; ...; jmp rax`: GCC's computed goto to the
  // default label, glibc's printf when a format character is out of range).
  std::optional<uint32_t> known_target(const decoded_instruction &d) const;
  // Whether the stack is back where it was at the entry after a frame was
  // built (see stack_facts::torn_down): a jump from here is a tail call.
  bool frame_torn_down() const { return stack.torn_down(); }
  // The jump table that the indirect jump `d` reads, if it reads one; its
  // count is 0 when nothing bounds the index well enough to read by.
  std::optional<jump_table> table_of(const path_context &context,
                                     const decoded_instruction &d) const;

  // The most entries that a table read by what these facts know may have:
  // the largest bound of a value (whole, of its low bits, or of the index it
  // was read by), of a biased value, or the one that the pending compare
  // sets on a branch. A soft bound counts up to max_soft_entries only, and
  // none above max_table_entries counts: no table is read by them
  // (table_of). Stepping on, it grows only by what an instruction sets
  // (bound_set_by): a table read after any steps has no more entries than
  // the larger of the two.
  uint32_t largest_bound() const;
  // The most that stepping `d` and following its branch may raise
  // largest_bound to: by a compare's or a mask's immediate, or a
  // zero-extension's soft range; 0 for an instruction that only carries or
  // lowers the bounds it finds.
  static uint32_t bound_set_by(const decoded_instruction &d);

 private:
  struct load_fact {
    // strided: the sum of `address` and a bounded index times entry_size.
    enum kind_t : uint8_t { none, slot, entry, relative_entry, strided } kind = none;
    uint8_t entry_size = 0;   // bytes read
    bool base_known = false;  // entry: no base register, or one of known value
    bool index_soft = false;
    uint32_t address = 0;      // slot; entry: base + disp when base_known; relative: the table
    uint32_t base_id = 0;      // entry: the base register's value (0: none)
    uint32_t disp = 0;         // entry
    uint32_t base = 0;         // relative_entry: what the entries are offsets from
    uint32_t index_bound = 0;  // entry: the index's bound at the read (0: none)
  };
  struct value_fact {
    uint32_t id = 0;  // equal ids, equal values
    uint32_t constant = 0;
    uint32_t bound = 0;  // the value is below it; 0 when unbounded
    bool has_constant = false;
    bool soft_bound = false;
    uint8_t low_bits = 0;    // a compare of the low 8 or 16 bits alone
    uint32_t low_bound = 0;  // bounded them
    uint32_t stride = 0;     // a bounded index scaled: i * stride, i below bound
    load_fact load;
  };
  // A memory operand by the values of its registers, so that a write to one
  // of them leaves the location unmatched.
  struct memory_key {
    uint32_t base_id = 0, index_id = 0, disp = 0;
    uint8_t scale = 0, size = 0;
    bool operator==(const memory_key &o) const {
      return base_id == o.base_id && index_id == o.index_id && disp == o.disp && scale == o.scale &&
             size == o.size;
    }
  };
  struct memory_fact {
    bool used = false;
    memory_key key;
    value_fact value;
  };
  // Values computed from others: the value numbered `id` is that numbered
  // `origin` plus `delta` (`lea eax, [ecx-0x20]`), so that a bound on it
  // bounds the origin too. Values never change, so a link holds as long as
  // the path; the oldest gives way.
  struct link_fact {
    uint32_t id = 0, origin = 0;
    int32_t delta = 0;
  };
  // The value numbered `id`, plus `bias`, in its low `bits` bits, is below
  // `bound` (ecx, once `lea eax, [ecx-0x20]; cmp eax, 0x5a; ja` fell through).
  struct biased_fact {
    uint32_t id = 0;
    int32_t bias = 0;
    uint16_t bound = 0;
    uint8_t bits = 0;
  };
  struct flags_fact {
    bool valid = false;
    uint32_t id = 0;       // the value compared
    uint8_t low_bits = 0;  // only its low 8 or 16 bits, or all of it (0)
    uint8_t bits = 0;      // the width compared
    uint64_t limit = 0;    // with this unsigned immediate
  };

  // Jump tables larger than this are taken for a misread bound.
  static constexpr uint64_t max_table_entries = 4096;
  // Strides of code wider than this are taken for arithmetic, not a jump into code.
  static constexpr uint32_t max_stride = 128;
  // A soft bound larger than this (a zero-extended word) is too weak to read by.
  static constexpr uint64_t max_soft_entries = 256;

  // What a bound counts for in largest_bound.
  static uint32_t counted(uint64_t bound, bool soft) {
    return soft ? static_cast<uint32_t>(std::min(bound, max_soft_entries))
           : bound <= max_table_entries ? static_cast<uint32_t>(bound)
                                        : 0;
  }
  // What a compare with `limit` counts for, narrowed by either branch.
  static uint32_t compared(uint64_t limit) {
    return std::max(counted(limit, false), counted(std::min<uint64_t>(limit, UINT32_MAX) + 1, false));
  }

  value_fact fresh(path_context &context) const;
  // memory_key::base_id of a slot of the frame, whose disp is the slot's
  // offset from the entry's stack pointer; no value is ever numbered so.
  static constexpr uint32_t stack_slot = UINT32_MAX;
  static int64_t slot_offset(const memory_key &key) { return static_cast<int32_t>(key.disp); }
  // Forgets the slots of the frame for which overwritten(offset, size) holds.
  template <typename Predicate>
  void forget_slots(Predicate overwritten);
  std::optional<uint32_t> address_of(const decoded_instruction &d,
                                     const ZydisDecodedOperand &op) const;
  std::optional<memory_key> key_of(const decoded_instruction &d,
                                   const ZydisDecodedOperand &op) const;
  memory_fact *memory_at(const std::optional<memory_key> &key);
  memory_fact &remember(const memory_key &key);
  value_fact load(path_context &context, const decoded_instruction &d,
                  const ZydisDecodedOperand &op);
  std::optional<load_fact> relative_sum(const path_context &context, const value_fact &a,
                                        const value_fact &b, uint32_t disp = 0) const;
  value_fact linked(path_context &context, const value_fact &x, int32_t delta);
  const biased_fact *biased_bound(uint32_t id) const;
  void add_biased(const biased_fact &fact);
  std::optional<value_fact> byte_widened(path_context &context, const ZydisDecodedOperand &from,
                                         bool sign);
  value_fact scaled(path_context &context, const value_fact &index, uint32_t factor) const;
  std::optional<load_fact> strided_sum(uint32_t code, const value_fact &index) const;
  std::optional<uint32_t> index_byte_bound(const path_context &context,
                                           const ZydisDecodedOperand &op) const;
  std::optional<value_fact> modelled_result(path_context &context, const decoded_instruction &d,
                                            int destination);
  void narrow(uint64_t count);
  // Calls visit(value_fact &) on every register's value and every value
  // remembered in memory.
  template <typename Visit>
  void for_each_value(Visit visit) {
    for (value_fact &r : registers)
      visit(r);
    for (memory_fact &m : memory)
      if (m.used)
        visit(m.value);
    for (memory_fact &m : slots)
      if (m.used)
        visit(m.value);
  }
  std::optional<jump_table> table_read(const load_fact &load) const;

  std::array<value_fact, 16> registers;
  std::array<memory_fact, 4> memory;
  unsigned memory_next = 0;
  flags_fact flags;
  // The frame's own slots (spills, locals compared), kept across the calls
  // that cannot write them.
  std::array<memory_fact, 6> slots;
  unsigned slot_next = 0;
  std::array<link_fact, 4> links;
  unsigned link_next = 0;
  std::array<biased_fact, 4> biased;
  unsigned biased_next = 0;
  stack_facts stack;
  // The return address that a call to the next instruction left on the stack
  // (`call 1f; 1: pop ebx`), for the instruction right after it.
  std::optional<uint32_t> pushed_return;
};

}  // namespace sim
