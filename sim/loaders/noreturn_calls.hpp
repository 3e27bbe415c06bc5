#pragma once
// Private to sim/loaders: which calls the flow builder takes never to return.

#include <string_view>

#include "elf_image.hpp"
#include "x86_path_facts.hpp"

namespace sim {

// True for the name of a routine that never returns (see is_noreturn_name).
bool never_returns(std::string_view name);

// Whether the routine at ea is named as never returning: its PLT stub, or a
// function of the image that starts there by any of its names.
bool named_noreturn(const Image &image, uint32_t ea);

// Whether the call `d` lands in a routine that never returns: a PLT stub, a
// function of the image, or a GOT slot that the call reads, its address as
// known along the path (`facts`).
bool calls_noreturn(const Image &image, const path_facts &facts, const decoded_instruction &d);

}  // namespace sim
