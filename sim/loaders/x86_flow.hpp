#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// One decoded instruction; its bytes are the image's at [address, end()).
struct Instruction {
  uint32_t address = 0;
  uint8_t length = 0;
  std::string text;  // Intel syntax, branch targets as absolute addresses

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
// targets in table order; any other jump through a register or memory has none.
// An entry may repeat (a conditional jump to the next instruction).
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
  std::vector<Instruction> instructions;  // every instruction in an own block, ascending
};

// The instruction at ea; nothing when ea is not in an executable segment or
// the bytes there do not decode.
std::optional<Instruction> decode_at(const Image &image, uint32_t ea);

// A linear listing of [start, end). Bytes that do not decode appear as one-byte
// "(bad)" entries; the listing stops where the executable bytes end.
std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end);

// The flow of `function` by recursive descent from its entry; see FunctionFlow.
FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks);

// True for the name of a routine that never returns to its caller (abort,
// exit, __stack_chk_fail, __cxa_throw, std::terminate(), ...). A "@plt" or
// "@VERSION" suffix and a demangled parameter list are ignored.
bool is_noreturn_name(const std::string &name);

}  // namespace sim
