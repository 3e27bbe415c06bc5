// Where a branch or a call goes, read from its text as the listing shows it.
#pragma once

#include <optional>
#include <string>

#include "database.hpp"

namespace sim::view {

// The target a jump (j*, loop*; AArch64's b, b.cond, cbz, cbnz, tbz, tbnz) or
// call (AArch64's bl) names: an address when the text
// spells one (`jmp 0x401000`, `jle loc_00401154`, or the trailing comment of
// `call puts@plt  ; 0x401030`), else the name it calls (`call count_up`,
// `jmp nested+0x10`) for the caller to resolve. Nothing for any other
// instruction, and for a branch through a register or memory that no comment
// resolves (`call rax`, `jmp qword ptr [rip+0x2fe2]`).
struct BranchTarget {
  std::optional<ea_t> address;
  std::string name;  // when address is empty
};
std::optional<BranchTarget> branch_target(const std::string &text);

}  // namespace sim::view
