#pragma once
// The AArch64 flow builder: recursive descent over LLVM's decoding (see
// aarch64_decoder.hpp), with what is known of the general registers along the
// path by which the descent first reaches each instruction.

#include <cstdint>
#include <optional>
#include <vector>

#include "aarch64_decoder.hpp"
#include "instruction_set.hpp"

namespace sim {

// The AArch64 flow of `function`; see FunctionFlow.
//
// Blocks end at b, br, ret, brk, udf and hlt, and after b.cond, cbz, cbnz, tbz
// and tbnz (fall-through first, then the target); bl and blr are calls, which
// end their block only when the callee is named as never returning (see
// is_noreturn_name): a PLT stub or function of the image that bl reaches, or
// a GOT slot that blr's register was loaded from (`adrp xN, page; ldr xM,
// [xN, #off]`, or a copy of it).
//
// A br is resolved when its register holds a jump table's entry or a target
// computed from one, the table read at an address that `adrp`/`add` (or
// `adr`) put in a register, by an index that a compare and an unsigned
// conditional branch bound on this path (`cmp w0, #N; b.hi default`, also
// b.ls, b.hs and b.lo), through a stack slot it was spilled to (-O0): gcc's `ldrb w1, [x0, w1, uxtw]; adr x2, base; add x1,
// x2, w1, sxtb #2` (and ldrh, ldr with sxth, sxtw), clang's `ldrb w11, [x9,
// x8]; add x10, x10, x11, lsl #2` and `ldrsw x10, [x9, x8, lsl #2]; add x9,
// x9, x10`, and tables of addresses (`ldr x8, [x9, x8, lsl #3]`). Entries
// whose target is no 4-byte aligned code are left out. A table of addresses
// may also be read by an index that only an `and` mask or a byte load
// bounds (computed gotos over an opcode): such a table ends at the first
// entry that is no code. A br through a GOT slot
// that names an import is a tail call, resolved without targets; any other br
// is listed in unresolved_jumps.
FunctionFlow a64_analyze_function(const Image &image, const ImageFunction &function,
                                  bool no_external_blocks, FlowQuestions *asked);

// A jump table as a br reads it: `count` entries of `size` bytes at `table`,
// each (extended as `is_signed` says) an address when not `relative`, else
// shifted left by `shift` and added to `base`.
struct a64_jump_table {
  uint32_t table = 0;
  bool soft = false;  // count from a mask or a byte: the table may end sooner
  uint8_t size = 0;
  bool is_signed = false;
  bool relative = false;
  uint32_t base = 0;
  uint8_t shift = 0;
  uint32_t count = 0;
};

// The distinct targets of `table` in table order, those that are 4-byte
// aligned code; an entry that cannot be read ends the table, and so does one
// that is no code when the count is soft.
std::vector<uint32_t> a64_table_targets(const Image &image, const a64_jump_table &table);

}  // namespace sim
