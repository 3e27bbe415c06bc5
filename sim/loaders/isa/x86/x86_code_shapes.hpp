#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"

// What x86 code looks like to function discovery: the values that code takes,
// the openings of routines, how instructions leave their blocks, and the
// instructions that compiled code never holds.
namespace sim::x86 {

// The code address that the instruction takes as a value, when it takes one:
// `lea reg, [rip+disp32]` (x86-64), `lea reg, [disp32]`, `mov reg, imm32`,
// `mov r/m32, imm32` (and its sign-extended 64-bit form), `push imm32`,
// `mov reg, imm64` below 4 GiB; nothing when
// the value is not inside an executable segment, nor for an absolute one that
// no relocation sets in an image that relocates its absolute addresses (see
// Image::relocates_absolute_addresses). Jumps and calls are not counted:
// their targets are flow, not values.
std::optional<uint32_t> taken_code_address(const Image &image, const Instruction &instruction);

// The code addresses that i386 position-independent code in the flow takes
// from its GOT register, `lea reg, [GOT_REG+disp32]` (label@GOTOFF): the
// register set, by the instruction right before an `add REG, imm32` that makes
// it the image's GOT base, to the address of a `pop REG` right after a call of
// the next instruction (clang) or to the return address of a call to a get-PC
// thunk, `mov REG, [esp]; ret` (gcc). Nothing on x86-64 or without a GOT;
// values outside executable segments are left out.
std::vector<uint32_t> got_relative_code_addresses(const Image &image, const FunctionFlow &flow);

// The bytes at ea open a routine the way compilers and hand-written assembly
// do: `endbr32`/`endbr64`, `push ebp; mov ebp, esp` (either encoding, and after
// `mov edi, edi`), x86-64 `push rbp; mov rbp, rsp`, `sub esp/rsp, imm`, pushes
// of callee-saved registers followed by another push or `sub esp`, and
// MinGW's stack probe `mov eax, imm32; call` (`___chkstk_ms`, `__alloca`).
bool opens_like_a_routine(const Image &image, uint32_t ea);

// How the instruction at ea leaves its block (see ExitKind); length, when
// given, gets the instruction's length (0 when nothing decodes).
ExitKind exit_kind(const Image &image, uint32_t ea, uint8_t *length = nullptr);

// The instruction at ea is one that compiled user code does not contain: port
// I/O, privileged and segment instructions, far transfers, BCD arithmetic,
// `bound`, `into`, `int n` other than system calls, `add [reg], al` of two zero
// bytes, and the like. Where such an instruction turns up, bytes are data.
bool implausible_instruction(const Image &image, uint32_t ea);

// The flow reads as compiled code: no instruction in it is implausible, and
// no path from the entry pops more than it pushed (a piece of a function's
// body, entered past its prologue, pops registers that its function saved,
// or frees its frame), nor restores the stack pointer from a frame pointer that
// it did not set from it (`leave`, `mov esp, ebp`, `lea esp, [ebp-12]` before
// any `mov ebp, esp`). Past any other write of the stack pointer from a
// register the depth is not known, and not checked.
bool flow_looks_compiled(const Image &image, const FunctionFlow &flow);

}  // namespace sim::x86
