#pragma once
// Private to sim/loaders: what the flow builder knows about the general
// registers along the path by which it first reaches an instruction.

#include <Zydis/Zydis.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "elf_image.hpp"
#include "x86_jump_tables.hpp"

namespace sim {

struct decoded_instruction {
  uint32_t address = 0;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];

  uint32_t end() const { return address + insn.length; }
};

// The target of a direct jump or call; nothing for any other instruction.
std::optional<uint32_t> branch_target(const decoded_instruction &d);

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
// about memory cover a few locations compared or stored in this path; a call
// forgets them and the registers it may clobber.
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
  // Whether the path built a frame (pushed or reserved below the entry's
  // stack pointer) and tore it down again: the stack pointer is back where it
  // was at the function's entry, as far as the pushes, pops, adjustments and
  // `leave` along the path tell. A jump from here is a tail call.
  bool frame_torn_down() const { return stack_known && frame_built && stack_offset == 0; }
  // The jump table that the indirect jump `d` reads, if it reads one; its
  // count is 0 when nothing bounds the index well enough to read by.
  std::optional<jump_table> table_of(const path_context &context,
                                     const decoded_instruction &d) const;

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
    uint32_t stride = 0;     // a bounded index shifted left: i * stride, i below bound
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
  struct flags_fact {
    bool valid = false;
    uint32_t id = 0;       // the value compared
    uint8_t low_bits = 0;  // only its low 8 or 16 bits, or all of it (0)
    uint64_t limit = 0;    // with this unsigned immediate
  };

  value_fact fresh(path_context &context) const;
  void track_stack(const path_context &context, const decoded_instruction &d);
  std::optional<uint32_t> address_of(const decoded_instruction &d,
                                     const ZydisDecodedOperand &op) const;
  std::optional<memory_key> key_of(const decoded_instruction &d,
                                   const ZydisDecodedOperand &op) const;
  memory_fact *memory_at(const std::optional<memory_key> &key);
  memory_fact &remember(const memory_key &key);
  value_fact load(path_context &context, const decoded_instruction &d,
                  const ZydisDecodedOperand &op);
  std::optional<load_fact> relative_sum(const path_context &context, const value_fact &a,
                                        const value_fact &b) const;
  std::optional<uint32_t> index_byte_bound(const path_context &context,
                                           const ZydisDecodedOperand &op) const;
  std::optional<value_fact> modelled_result(path_context &context, const decoded_instruction &d,
                                            int destination);
  void narrow(uint64_t count);
  std::optional<jump_table> table_read(const load_fact &load) const;

  std::array<value_fact, 16> registers;
  std::array<memory_fact, 4> memory;
  unsigned memory_next = 0;
  flags_fact flags;
  // The stack pointer's offset from its value at the entry, and the frame
  // pointer's, each while known.
  int64_t stack_offset = 0;
  int64_t frame_offset = 0;
  bool stack_known = true;
  bool frame_known = false;
  bool frame_built = false;
  // The return address that a call to the next instruction left on the stack
  // (`call 1f; 1: pop ebx`), for the instruction right after it.
  std::optional<uint32_t> pushed_return;
};

}  // namespace sim
