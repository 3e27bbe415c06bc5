#pragma once
// Private to sim/loaders: 64-bit ARM instructions through LLVM's MC layer (its
// AArch64 disassembler, instruction analysis and printer), reduced to what the
// flow builder, discovery and the listings ask: the kind of control transfer,
// the direct target, and the registers and immediates of the few instructions
// whose values the jump-table and start-routine readers follow.

#include <cstdint>
#include <optional>
#include <string>

#include "instruction_set.hpp"

namespace sim {

// The instructions whose operands are read; every other one is `other`.
enum class a64_op : uint8_t {
  other,
  adr,          // rd, byte offset from the instruction
  adrp,         // rd, page offset from the instruction's page
  add_imm,      // rd, rn, imm (shifted as encoded)
  sub_imm,      // rd, rn, imm
  compare_imm,  // subs: rd (often the zero register), rn, imm
  add_shifted,  // rd, rn, rm, left shift (lsl only)
  add_extended, // rd, rn, rm, extend (see a64_extend), shift
  move,         // rd, rm (orr with the zero register, no shift)
  and_imm,      // rd, rn, imm (the mask, decoded)
  load_indexed, // rt, [rn, rm, extend, shift]: size bytes, signed or not
  load_slot,    // rt, [rn, #imm]: size bytes (1, 4 or 8) at rn + imm, zero-extended
  store_slot,   // rt, [rn, #imm]: size bytes (4 or 8) at rn + imm
  movz,         // rd, imm (shifted)
  movk,         // rd, imm (shifted), other bits kept
  bcc,          // condition, target
  nop,          // the hint that does nothing, and the landing pads
};

// How the transfer of control goes on after an instruction.
enum class a64_transfer : uint8_t {
  next,           // to the next instruction
  call,           // bl: to the target, then back
  indirect_call,  // blr
  jump,           // b
  indirect_jump,  // br
  conditional,    // b.cond, cbz, cbnz, tbz, tbnz: the target or the next
  stop,           // ret, eret, brk, udf, hlt
};

// An extend of a register operand: the low 8, 16 or 32 bits, signed or not.
struct a64_extend {
  uint8_t bits = 64;
  bool is_signed = false;
};

struct a64_instruction {
  uint32_t address = 0;
  a64_op op = a64_op::other;
  a64_transfer transfer = a64_transfer::next;
  std::optional<uint32_t> target;  // of a direct branch or call, or adr/adrp's value
  // General registers of the operands above, by number (31: sp or the zero
  // register); -1 where the operand is none. rn is also the register that
  // br and blr branch to.
  int8_t rd = -1, rn = -1, rm = -1;
  int64_t imm = 0;
  uint8_t shift = 0;       // add_shifted, add_extended, load_indexed (of the index)
  a64_extend extend;       // add_extended, load_indexed (of the index)
  uint8_t size = 0;        // load_indexed, load_slot, store_slot: bytes moved
  bool load_signed = false;
  uint8_t condition = 0;   // bcc
  bool writes_flags = false;
  uint32_t written = 0;    // general registers 0-30 written, one bit each

  uint32_t end() const { return address + 4; }
};

// The condition codes as they are encoded.
enum a64_condition : uint8_t { cond_hs = 2, cond_lo = 3, cond_hi = 8, cond_ls = 9 };

// Decodes the word at ea of the image; false when ea is not 4-byte aligned
// code of an executable segment or the word is no instruction. Safe to call
// from several threads at once.
bool a64_decode(const Image &image, uint32_t ea, a64_instruction &out);

// The instruction at ea as `aarch64-linux-gnu-objdump -d` spells it (the
// GNU assembler's syntax: hexadecimal immediates, decimal memory offsets),
// addresses named as in Instruction::text; nothing when it does not decode.
std::optional<Instruction> a64_format(const Image &image, uint32_t ea);

}  // namespace sim
