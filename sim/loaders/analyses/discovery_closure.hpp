#pragma once

#include <algorithm>
#include <cstdint>
#include <future>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "function_table.hpp"
#include "instruction_set.hpp"
#include "noreturn_inference.hpp"

namespace sim {

// A decoding started before the closure, on a thread of its own.
struct AheadDecoding {
  ImageFunction function;  // as decoded: its start, extent and entries
  std::future<FunctionFlow> flow;
};

// Starts decoding, each on a thread of its own, the few functions of an ELF
// image's symbols that would hold up the closure's first wave (see outliers),
// with the extents that the symbols alone give them: an interpreter's loop
// then decodes while the call-frame records are read and the table is
// built. None where no thread starts.
std::vector<AheadDecoding> decode_ahead(const Image &image);

// Decodes functions for what they lead to, and admits the starts that weaker
// sources propose. Each function is decoded once by run(); the decoded code of
// every function whose extent is assumed is kept, so that no later start falls
// inside it.
class DiscoveryClosure {
 public:
  DiscoveryClosure(const Image &image, FunctionTable &table, DiscoveryStats &stats)
      : image(image), set(instruction_set_of(image)), table(table), stats(stats) {}

  // Decodes the functions at wave and every new start that they lead to:
  // direct call targets and tail jumps into code that no function holds,
  // wave after wave until none appears (see discover_functions). A call may
  // also land right after a call in the decoded code of a function whose
  // extent is assumed (see follows_a_call). The pieces of a cold part that
  // one function jumps to, one after another with no start between, are one
  // function: the first piece its start, the others its entries.
  void run(std::vector<uint32_t> wave);

  // Decodings that the first run() takes instead of decoding again, where
  // the table gives the function the same extent and entries (the flow is
  // then the same); those it does not take are waited for and dropped there.
  void take_ahead(std::vector<AheadDecoding> decodings) { ahead = std::move(decodings); }

  // Adds, as functions of `source`, the candidates (any order, repeats
  // allowed) that are code no function holds: not a known start, not inside
  // a given function nor in any function's decoded code, nor in the assumed
  // extent of one whose indirect jumps went unresolved (see
  // after_unresolved), not filler, and whose flow decodes cleanly:
  //  - it reads as compiled code (see flow_looks_compiled);
  //  - every block ends in a return, a jump, a trap or a call, or flows on
  //    into another of its blocks: none where decoding fails, none that runs
  //    past its extent after anything but a call (a call that never returns);
  //  - its direct calls and jumps out of it land on code and never inside
  //    another function's code, nor inside an instruction of its own; no
  //    jump goes back to bytes before it where no function starts.
  // A relocated pointer, a code address or a data word may also start a
  // function right after a call in the decoded code of one whose extent is
  // assumed (see follows_a_call): that call never returns.
  // Candidates are decoded on several threads, admitted in ascending order,
  // each against the ones admitted before it. Returns the admitted, ascending;
  // run() has not decoded them yet.
  // With at_seams the candidates are seams in decoded code (see
  // take_seams): the code from each is cut from the function that ran on
  // into it, admitted or not.
  std::vector<uint32_t> admit(std::vector<uint32_t> candidates, FunctionSource source,
                              bool at_seams = false);

  // What each function that run() decoded tells about whether it returns,
  // ascending by start, one per start; handed out once.
  std::vector<call_summary> take_summaries();

  // Frees all that the closure keeps; it answers nothing afterwards. Its
  // table and image are not touched, so another thread may free it while
  // they are used.
  void release();

  // Drops the starts that yield (the gap scan's, the tail jumps') where the
  // function before them shows them to be its own: in its decoded code, or
  // before the last byte it decoded when its indirect jumps went unresolved
  // (a piece of its body was taken for a routine before anything led to
  // it), unless the start follows a call there (which never returns).
  // Returns how many were dropped.
  size_t prune_yielding_starts();

  // The code addresses that the functions decoded so far take (see
  // taken_code_address), each handed out once over the closure's life.
  std::vector<uint32_t> take_code_addresses();

  // The targets of pointers (any order) less those of label tables: runs of
  // three or more pointer words, one after another, whose targets all lie in
  // the assumed extent of one function, none at a start, where its jumps went
  // unresolved (when a weak pass found it, not all of them on the routines'
  // alignment, see InstructionSet::function_alignment) or where its decoded
  // code runs at one of them, not all aligned. Such a run is that
  // function's jump table or the label array of a computed goto, not
  // pointers to routines: the function is known to reach its last target,
  // and no weak start goes before it (see after_unresolved). With `runs`,
  // the other runs of three or more go there instead, to be claimed again
  // once the closure has found more (their function may be unknown yet).
  std::vector<uint32_t> claim_label_tables(std::vector<CodePointer> pointers,
                                           std::vector<CodePointer> *runs = nullptr);

  // The seams (see routine_seams) in the decoded code of the functions
  // whose extent is assumed, decoded so far, each handed out once.
  std::vector<uint32_t> take_seams();

  // Likely starts in the bytes of executable segments that no function
  // holds (its decoded code, or the extent a symbol or a record gave): after
  // the filler and after an instruction that ends a flow, or at a routine's
  // opening shape (see opens_like_a_routine). ELF PLT sections are skipped.
  std::vector<uint32_t> gap_candidates() const;

 private:
  // The flow of function, from a decoding made ahead when there is one.
  FunctionFlow flow_of(const ImageFunction &function);
  // ea lies in one of blocks, which ascend and never overlap.
  static bool inside_blocks(const std::vector<std::pair<uint32_t, uint32_t>> &blocks, uint32_t ea);
  bool is_code(uint32_t ea) const;
  bool inside_open_code(uint32_t ea) const;
  bool outside_functions(uint32_t target) const;
  bool lands_well(uint32_t target) const;

  const Image &image;
  const InstructionSet &set;
  FunctionTable &table;
  DiscoveryStats &stats;
  // What decoding saw of a function whose extent is assumed: its own blocks,
  // ascending, and whether an indirect jump of it went unresolved (the bytes
  // it left unread are likely its own cases, then).
  struct open_code {
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    bool unresolved = false;
    uint32_t first_unresolved = 0;  // the first unresolved jump, when there is one
    uint32_t claimed_end = 0;  // past the last target of its label tables
    // The end of what is known to be the function's: decoded, or a table's.
    uint32_t reach() const {
      return std::max(blocks.empty() ? 0u : blocks.back().second, claimed_end);
    }
  };
  // The code at piece, decoded up to the next start, jumps into the extent
  // [parent_start, parent_end) other than at its start: a piece split off
  // from that function.
  bool returns_into(uint32_t piece, uint32_t parent_start, uint32_t parent_end) const;
  // ea lies in the decoded code of a function whose extent is assumed (no
  // symbol's, no record's), right after a call and the filler after it.
  bool follows_a_call(uint32_t ea) const;
  // follows_a_call, in a function that a tail jump started: a jump there
  // starts the next cold part of a run of them, each ending in a call that
  // never returns (gcc's `.cold` parts that call abort), not one cold part
  // jumping back into the function it was split from.
  bool follows_a_cold_call(uint32_t ea) const;
  // Drops the decoded code at and after ea from the function around it.
  void cut_open_code(uint32_t ea);
  // In the assumed extent of a function with unresolved jumps: up to the
  // last byte it decoded or its label tables reach, or past it where the
  // bytes do not open like a routine.
  bool after_unresolved(uint32_t ea) const;

  // By start; only looked up, never walked in order.
  std::unordered_map<uint32_t, open_code> open_blocks;
  std::vector<uint32_t> taken;  // code addresses from decoded functions, not yet handed out
  // Code addresses taken outside the function that takes them, ascending
  // once handed out (see take_code_addresses).
  std::vector<uint32_t> taken_elsewhere;
  std::vector<uint32_t> seams;  // seams in decoded code, not yet handed out
  std::vector<call_summary> summaries;  // of the functions decoded, in the order decoded
  std::vector<AheadDecoding> ahead;     // see take_ahead
};

}  // namespace sim
