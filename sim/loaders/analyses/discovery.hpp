#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// What discover_functions found, by source, and what the closure cost.
struct DiscoveryStats {
  // The functions each source added, where new (see FunctionSource); the
  // loader's symbols and exports count under theirs.
  size_t found[function_source_count] = {};
  size_t candidates_tried = 0;    // weak candidates decoded to see whether they are code
  size_t candidates_refused = 0;  // of those, the ones whose flow is not clean
  size_t landing_pads = 0;        // entries added to functions' charts
  size_t noreturn_inferred = 0;   // functions found never to return (see infer_noreturn)
  size_t analyzed = 0;            // functions decoded for the closure, each once
  double analyze_seconds = 0;     // wall time of the closure and the weak passes
  std::optional<uint32_t> main;   // where main starts, when found

  size_t count(FunctionSource source) const { return found[static_cast<size_t>(source)]; }
};

// One line naming how many functions each source gave, in source order and
// only the sources that gave any: "symbol 12, call 40, gap-scan 3".
std::string discovery_summary(const std::vector<ImageFunction> &functions);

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
//     mov ebp, esp`) of a known start belongs to that start. The landing pads
//     of a record's call-site table become entries of the function that holds
//     them;
//  3. `main`, the first argument that the entry passes to __libc_start_main
//     when the pattern is plain (see find_main), on ELF;
//  4. the closure over direct calls (`call rel32`, `bl`) from every known function,
//     and over jumps out of a function into code that no function holds, until
//     no new start appears. An ELF's PLT stubs, a call to the next instruction,
//     a target inside a function whose extent is known or inside the decoded
//     code of one whose extent is assumed, and a jump onto alignment filler
//     are not starts; a PE's import thunk is one, under its import's name;
//  5. weaker sources, each admitted only where its start lies in no function's
//     decoded code nor inside a function that a symbol or a record gave, and
//     where the flow from it decodes cleanly (see DiscoveryClosure::admit),
//     the closure run again after each, all of them again until nothing is
//     added: untyped code labels (PE), relocated pointers into code, code
//     addresses that decoded code takes, aligned words of data that point into
//     code (only in a file without relocations to say which words are
//     pointers), and likely starts in the bytes no function holds.
// A function at a code label's address takes the label's name when it has
// none. A function without a name is `sub_` and its start in 8 lowercase hex
// digits; one whose extent no symbol or record gives ends at the next function
// start in its segment, or at the segment's end; one whose extent runs past the
// next function's start ends there (functions never overlap, so that however
// many symbols overlap, their code is decoded once). Each function is decoded
// once for the closure, on several threads, in waves: the starts found by one
// wave are decoded by the next. Afterwards image.functions is ascending, one
// per start, disjoint, each with its source. Last, the functions that never
// return although no name says so are found (see infer_noreturn) and kept in
// image.noreturn_functions. The last flow decoded for each start goes to
// image.kept_flows (a new store unless the image has one), read-only once
// discovery returns, for whoever decodes the functions again.
//
// functions_known, when given, is called once image.functions is final, on a
// thread of its own beside the noreturn search and the freeze of the kept
// flows: it may read image.functions (which nothing changes from then on) and
// nothing else of the image. Discovery returns once it has; what it throws is
// rethrown then.
DiscoveryStats discover_functions(Image &image,
                                  const std::function<void()> &functions_known = {});

// The start of main on an ELF executable: the entry's code, followed in line
// up to its call to __libc_start_main (through its PLT stub or GOT slot), sets
// the first argument plainly: x86-64 `mov rdi, imm32` or `lea rdi,
// [rip+disp32]`; i386 a last push of `imm32`, of a register loaded by `mov reg,
// imm32`, or of `[ebx+disp32]`, a GOT slot that the file fills with the
// address (PIE); AArch64 x0 by `adrp`/`add`, `adrp` and `ldr` of such a GOT
// slot, or `movz`/`movk` (glibc's `__wrap_main`, which only branches to main,
// followed). Nothing when the pattern differs or the address is not code.
std::optional<uint32_t> find_main(const Image &image);

}  // namespace sim
