#pragma once
// Private to sim/loaders and the host: which functions never return although
// no name says so, and why a listed call never returns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"

namespace sim {

// What one decoding of a function tells about whether it returns.
struct call_summary {
  uint32_t start = 0;
  bool returns = true;            // FunctionFlow::returns, or true when nothing decodes
  std::vector<uint32_t> exits;    // where control passes outside (the outside blocks)
  std::vector<uint32_t> callees;  // targets of its direct calls
};

// Adds to image.noreturn_functions every function of image.functions none of
// whose paths goes back to its caller: each ends in a call to a routine that
// never returns (named so, or found so here), a tail jump to one, a trap
// (ud2, int3, hlt) or an endless loop. `summaries` are the functions as first
// decoded, one per start, ascending; they give the first candidates (nothing
// returns from inside, every exit never returns) and, backwards, the callers
// to look at again once a callee is found never to return.
//
// A worklist, not a recursion: each round takes its candidates as never
// returning, decodes them again (cutting their flow after such calls), drops
// those that still return and decodes again those that called a dropped one,
// until the rest hold. A recursive function is tried with the other functions
// of its cycle of calls when that cycle is small (up to 64), alone otherwise:
// it never returns when no path returns without the cycle's help. Returns how
// many functions were added. The summaries' lists are freed beside the rounds,
// on a thread of their own, once the first candidates are known.
size_t infer_noreturn(Image &image, std::vector<call_summary> summaries);

// The calls of `flow` that end their path because the callee never returns,
// ascending, each with why: the callee's reason when it was found so
// (Image::noreturn_functions), "known by name" for a name that says so.
std::vector<std::pair<uint32_t, std::string>> noreturn_calls(const Image &image,
                                                             const FunctionFlow &flow);

// The summary of the flow of the function at `start`, whose direct calls
// land at `callees`.
call_summary summarize(const FunctionFlow &flow, uint32_t start, std::vector<uint32_t> callees);

}  // namespace sim
