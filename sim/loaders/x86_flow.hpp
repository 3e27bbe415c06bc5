#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// One decoded instruction; its bytes are the image's at [address, end()).
struct Instruction {
  uint32_t address = 0;
  uint8_t length = 0;
  // Intel syntax (empty in a flow). Memory operands carry their size (`dword
  // ptr`), condition codes are spelled as objdump does (je, jne, ja, jg, ...),
  // and an address that a branch, a call or a RIP-relative or absolute memory
  // operand names is printed as address_name gives it, a jump's target inside
  // a function as its block_label; an address without a name stays a number.
  // Each address hidden behind a name that does not spell it out trails the
  // text as a comment: `call puts@plt  ; 0x401030`.
  std::string text;
  // The addresses that text names, each with the name as printed, in order.
  std::vector<std::pair<uint32_t, std::string>> names;

  uint32_t end() const { return address + length; }
};

// A basic block [start, end): start is its first instruction, end the first
// address after its last. Successors are block numbers of the same flow.
struct FlowBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<int> successors;
};

// The basic blocks of one function, numbered by position.
//
// Blocks [0, own_block_count) are the function's own: block 0 starts at the
// function's entry, the others follow in ascending start address. Each ends at
// a jump, a return, an instruction that never falls through (hlt, ud2, int3,
// a call to a function known never to return), before an instruction that a
// jump targets, or where decoding fails; a call does not end a block.
//
// Successors: a conditional jump has its fall-through block first, then its
// target; a jump through a recognised jump table has the table's distinct
// targets in table order; any other jump through a register or memory has none
// (a tail call, or an unresolved jump).
// An entry may repeat (a conditional jump to the next instruction).
//
// Jump tables are recognised from what is known along the path by which the
// descent first reaches the jump (or, when that leaves it unresolved, along a
// later path that falls through into it): an index bounded by a compare and an
// unsigned conditional jump (on a register or on the memory it is then loaded
// from, in the same block or an earlier one) or by an `and` mask, read from a
// table of addresses (`jmp [table + index*size]`, `mov reg, [table +
// index*size]; jmp reg`) or of offsets added to the table's address (x86-64,
// `lea`) or to the GOT base (i386 PIC). A compare of an index's low 8 or 16
// bits bounds it whole when its value fits in them (a zero-extended byte).
// A table whose index nothing bounds on any path (clang's switch over every
// value of an enumeration) is read by its extent, while its entries land in
// the function, after every bounded path was tried. No table runs into the
// next data symbol (a computed goto's array ends there). An index that is
// only a zero-extended byte allows 256 entries of addresses; such a table ends
// at the first entry that is not an address of code. A bound may still be looser than the
// compiler's table (it knew the index smaller): a table also ends where
// another table of the function starts, and before an entry whose target lies
// inside an instruction decoded from elsewhere.
//
// A call ends its block when its callee is named as never returning (see
// is_noreturn_name) or was found never to return (Image::noreturn_functions):
// a PLT stub, a function of the image, or a GOT slot read
// by `call [slot]` — on i386, `[reg+disp]` is such a slot only where reg is
// known, along the path that first reaches the call, to hold the GOT base
// computed in this function (`call __x86.get_pc_thunk.bx; add ebx, OFFSET`,
// `call 1f; 1: pop ebx; add ebx, OFFSET`, or a copy of either); any other call
// through memory returns.
//
// Unless no_external_blocks was asked for, each distinct address outside the
// function that control passes to (a tail jump, a fall-through past the end)
// becomes one block after the own ones, in ascending address, without
// successors; its range is the one instruction decoded there (one byte when
// nothing decodes). With no_external_blocks those successors are dropped.
//
// Bytes that no path from the entry reaches (alignment padding) lie in no block.
struct FunctionFlow {
  std::vector<FlowBlock> blocks;
  int own_block_count = 0;
  // Every instruction in an own block, ascending, with address and length
  // only: `text` is left empty (formatting is the costly part of decoding);
  // decode_at gives the text of one.
  std::vector<Instruction> instructions;
  // The indirect jumps in own blocks whose targets were not found, ascending:
  // neither a recognised jump table nor a tail jump through an import's GOT
  // slot (calls and returns are not jumps). Code that only they reach lies in
  // no block.
  std::vector<uint32_t> unresolved_jumps;
  // The jumps through a register or memory, ascending, taken for tail calls:
  // no table, and the stack pointer back where it was at the entry (the frame
  // torn down, `pop rbx; jmp rax`). They are not among unresolved_jumps.
  std::vector<uint32_t> tail_calls;
  // Whether some path from the entry may go back to the caller from inside:
  // a return, a tail jump through an import's slot to a routine that returns,
  // an unresolved jump, or bytes that do not decode. Control that passes to
  // an outside block returns when that block's code does.
  bool returns = false;
};

// The instruction at ea; nothing when ea is not in an executable segment or
// the bytes there do not decode.
std::optional<Instruction> decode_at(const Image &image, uint32_t ea);

// The label of a block start that has no name of its own: `loc_00401150`.
std::string block_label(uint32_t ea);

// How a listing names ea: the function that starts there (`main`,
// `sub_00401200` when discovery found it unnamed) or the one around it with
// the offset (`main+0x1c`), the PLT stub's callee (`puts@plt`; in a PE image
// the import thunk's name), the GOT slot's symbol (`puts@got`; in a PE image
// the import slot `__imp_NAME`), the data symbol that holds it (`counter`,
// `table+0x8`), else the address in hex (`0x404028`).
std::string address_name(const Image &image, uint32_t ea);

// A linear listing of [start, end). Bytes that do not decode appear as one-byte
// "(bad)" entries; the listing stops where the executable bytes end.
std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end);

// The flow of `function` by recursive descent from its entry; see FunctionFlow.
FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks);

// The calls of `flow` that end their path because the callee never returns,
// ascending, each with why: the callee's reason when it was found so
// (Image::noreturn_functions), "known by name" for a name that says so.
std::vector<std::pair<uint32_t, std::string>> noreturn_calls(const Image &image,
                                                             const FunctionFlow &flow);

// True for the name of a routine that never returns to its caller (abort,
// exit, __stack_chk_fail, __cxa_throw, std::terminate(), ...). A "@plt" or
// "@VERSION" suffix and a demangled parameter list are ignored.
bool is_noreturn_name(const std::string &name);

}  // namespace sim
