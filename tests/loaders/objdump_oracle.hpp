#pragma once
// objdump as the oracle of the flow builder's decoding: its linear listing of a
// file, and the checks of a flow against it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "instruction_set.hpp"

namespace loaders_test {

// objdump's linear listing: instruction start -> its text, C++ names
// demangled (`call 401026 <std::__throw_length_error(char const*)>`).
using listing_t = std::map<uint32_t, std::string>;

// The listing of the whole file, or of [start, stop) only when stop > start.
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

// The own block holding ea, or null; *number is set to its number.
const sim::FlowBlock *own_block_at(const sim::FunctionFlow &flow, uint32_t ea,
                                   int *number = nullptr);

// Whether objdump's text is one of the forms compilers pad with.
bool is_padding(const std::string &text);

// The callee that objdump names in a call's text when the call lands on its
// first byte ("abort@plt", "std::terminate()"); empty for anything else.
std::string called_name(const std::string &text);

}  // namespace loaders_test
