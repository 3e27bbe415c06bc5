#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "elf_image.hpp"

namespace sim {

// What discover_functions found, by source, and what the closure cost.
struct DiscoveryStats {
  size_t from_symbols = 0;        // functions the loader had from the symbol table
  size_t from_entry_points = 0;   // the entry point and main, where new
  size_t from_frame_records = 0;  // .eh_frame FDEs and .pdata entries at new starts
  size_t from_calls = 0;          // direct call targets
  size_t from_tail_jumps = 0;     // jumps out of a function into code no function holds
  size_t from_noreturn_inference = 0;  // functions found never to return (infer_noreturn)
  size_t analyzed = 0;            // functions decoded for the closure, each once
  double analyze_seconds = 0;     // wall time of that decoding
  std::optional<uint32_t> main;   // where main starts, when found
};

// Completes image.functions for a file without full symbols, trusting its
// sources in this order and never undoing what an earlier one set:
//  1. the symbols and exports the loader read (an ELF symbol with its size, a
//     PE one as a start only); the entry point, named `_start` unless a symbol
//     names it; on ELF also the routines the program loader runs: the starts
//     of .init (`_init`) and .fini (`_fini`) and the pointers of
//     .preinit_array, .init_array and .fini_array;
//  2. call-frame records (see frame_ranges), whose ranges are the functions'
//     extents. A record inside a symbol's extent is a part of that function; a
//     record that opens on alignment filler starts at the aligned address after
//     it; one that opens after the hot-patch prologue (`mov edi, edi; push ebp;
//     mov ebp, esp`) of a known start belongs to that start;
//  3. `main`, the first argument that the entry passes to __libc_start_main
//     when the pattern is plain (see find_main), on ELF;
//  4. the closure over direct calls (`call rel32`) from every known function,
//     and over jumps out of a function into code that no function holds, until
//     no new start appears. An ELF's PLT stubs, a call to the next instruction,
//     a target inside a function whose extent is known or inside the decoded
//     code of one whose extent is assumed, and a jump onto alignment filler
//     are not starts; a PE's import thunk is one, under its import's name.
//     Nothing is guessed from prologues.
// Last, the functions that never return although no name says so are found
// (see infer_noreturn) and kept in image.noreturn_functions.
// A function without a name is `sub_` and its start in 8 lowercase hex digits;
// one whose extent no symbol or record gives ends at the next function start
// in its segment, or at the segment's end. Each function is decoded once, on
// several threads, in waves: the starts found by one wave are decoded by the
// next. Afterwards image.functions is ascending, one per start.
DiscoveryStats discover_functions(Image &image);

// The start of main on an ELF executable: the entry's code, followed in line
// up to its call to __libc_start_main (through its PLT stub or GOT slot), sets
// the first argument plainly: x86-64 `mov rdi, imm32` or `lea rdi,
// [rip+disp32]`; i386 a last push of `imm32`, of a register loaded by `mov reg,
// imm32`, or of `[ebx+disp32]`, a GOT slot that the file fills with the
// address (PIE). Nothing when the pattern differs or the address is not code.
std::optional<uint32_t> find_main(const Image &image);

}  // namespace sim
