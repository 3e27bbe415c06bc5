#pragma once
// Private to sim/loaders: which calls the flow builders take never to return,
// by the names of their callees (the C and C++ runtimes' and Windows').

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elf_image.hpp"

namespace sim {

// True for the name of a routine that never returns (see is_noreturn_name).
bool never_returns(std::string_view name);

// Whether the routine at ea is named as never returning: its PLT stub, or a
// function of the image that starts there by any of its names (an i386 PE's
// without the leading underscore of its decoration).
bool named_noreturn(const Image &image, uint32_t ea);
// The same, with `function` what Image::function_at(ea) gives when that
// starts at ea, and null otherwise: for a caller that walks the functions in
// order rather than search them for each start.
bool named_noreturn(const Image &image, uint32_t ea, const ImageFunction *function);

// Whether a direct call to `target` lands in a routine that never returns:
// one named so (named_noreturn), or a function found never to return
// (Image::noreturn_functions).
bool is_noreturn_target(const Image &image, uint32_t target);

// Whether a call through the GOT slot `slot` does.
bool is_noreturn_slot(const Image &image, uint32_t slot);

// True for `__libc_start_main` with or without a version (`@GLIBC_2.34`): the
// routine that the entry of a C program hands main to.
bool names_libc_start_main(const std::string &name);

// Whether a call to `target` (a PLT stub or a function start) or through the
// GOT slot `slot` reaches __libc_start_main.
bool calls_libc_start_main(const Image &image, std::optional<uint32_t> target,
                           std::optional<uint32_t> slot);

}  // namespace sim
