#pragma once
// objdump as the oracle of the flow builder's decoding: its linear listing of a
// file, and the checks of a flow against it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "instruction_set.hpp"

namespace loaders_test {

// objdump's linear listing: instruction start -> its text, C++ names
// demangled (`call 401026 <std::__throw_length_error(char const*)>`).
using listing_t = std::map<uint32_t, std::string>;

struct analysed_function {
  const sim::ImageFunction *function;
  sim::FunctionFlow flow;
};

// One loaded ELF image with its objdump listing and the flow of every function.
struct analysed_image {
  explicit analysed_image(const std::string &path);
  // The function of that name; throws when there is none.
  const analysed_function &named(const std::string &name) const;

  sim::Image image;
  listing_t listing;
  std::vector<analysed_function> functions;
};

// The image at path, analysed once per test program.
const analysed_image &analysed(const std::string &path);

// The listing of the whole file, or of [start, stop) only when stop > start;
// an AArch64 file is read by the cross objdump (aarch64_objdump_path).
listing_t objdump_listing(const std::string &path, uint32_t start = 0, uint32_t stop = 0);

// The listed instruction starts in [start, end).
std::vector<uint32_t> listed_between(const listing_t &listing, uint32_t start, uint32_t end);

// The instruction starts of one block, following the builder's instructions
// from start; empty when they do not chain exactly up to end.
std::vector<uint32_t> block_chain(const sim::FunctionFlow &flow, const sim::FlowBlock &block);

// Failures of the structure every flow must have, one line each.
std::vector<std::string> structure_faults(const sim::ImageFunction &f,
                                          const sim::FunctionFlow &flow);

// Mismatches between the builder's own blocks and objdump over the same
// ranges, each reported as a test failure.
int compare_with_objdump(const sim::ImageFunction &f, const sim::FunctionFlow &flow,
                         const listing_t &listing);

// Checks, as test failures, that in every function of `a` each call (by
// objdump's text, `is_call`) to a callee that `never_returns` (by that text)
// ends its block without successors, and that any other call ends its block
// only where the next instruction starts one; returns how many calls never
// return.
int check_calls(const analysed_image &a, const std::function<bool(const std::string &)> &is_call,
                const std::function<bool(const std::string &)> &never_returns);

// Checks, as test failures, that `f` dispatches through one resolved jump
// table: one block with more than two successors, all distinct and own,
// `distinct_targets` of them, and no jump left unresolved.
void check_jump_table(const analysed_function &f, size_t distinct_targets);

// The own block holding ea, or null; *number is set to its number.
const sim::FlowBlock *own_block_at(const sim::FunctionFlow &flow, uint32_t ea,
                                   int *number = nullptr);

// Whether objdump's text is one of the forms compilers pad with.
bool is_padding(const std::string &text);

// The callee that objdump names in a call's text (x86 `call`, AArch64 `bl`)
// when the call lands on its first byte ("abort@plt", "std::terminate()");
// empty for anything else.
std::string called_name(const std::string &text);

}  // namespace loaders_test
