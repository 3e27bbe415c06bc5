// The target of a branch or call, read from the listing's instruction text.
#include "branch_target.hpp"

#include <gtest/gtest.h>

namespace {

using sim::view::branch_target;

// An address after the semicolon wins over the operand: "call nested" with 0x40115c yields the
// address and an empty name. Without one, a loc_ label or a hex number gives the address, and
// another symbol is kept as a name, offset included, as main+0x1c. A register or a memory operand
// alone gives no target. The mnemonic counts too: lea has an address in its comment and bic begins
// with b, yet neither is a branch.
TEST(BranchTarget, ReadsAddressesAndNames) {
  struct Case {
    const char *text;
    bool branch;  // a target is known
    std::optional<uint32_t> address;
    const char *name;
  };
  const Case cases[] = {
      {"jle loc_004011ae", true, 0x4011ae, ""},
      {"jmp 0x401000", true, 0x401000, ""},
      {"call count_up", true, std::nullopt, "count_up"},
      {"call nested  ; 0x40115c", true, 0x40115c, ""},
      {"call puts@plt  ; 0x401030", true, 0x401030, ""},
      {"jmp main+0x1c", true, std::nullopt, "main+0x1c"},
      {"bnd jmp loc_00401020", true, 0x401020, ""},
      {"notrack jmp rax", false, std::nullopt, ""},
      {"call rax", false, std::nullopt, ""},
      {"call r11d", false, std::nullopt, ""},
      {"jmp qword ptr [rip+0x2fe2]", false, std::nullopt, ""},
      {"call qword ptr [__imp_ExitProcess]  ; 0x404120", true, 0x404120, ""},
      {"loop loc_00401010", true, 0x401010, ""},
      {"jrcxz loc_00401010", true, 0x401010, ""},
      {"mov eax, 0x1", false, std::nullopt, ""},
      {"lea rdi, [rip+0x2000]  ; 0x404000", false, std::nullopt, ""},
      {"ret", false, std::nullopt, ""},
      {"jmp", false, std::nullopt, ""},
      // AArch64: the target is the last operand.
      {"bl count_up  ; 0x400684", true, 0x400684, ""},
      {"bl puts@plt  ; 0x4005f0", true, 0x4005f0, ""},
      {"b loc_004006b4", true, 0x4006b4, ""},
      {"b.le loc_004006c8", true, 0x4006c8, ""},
      {"cbz x1, loc_0000087c", true, 0x87c, ""},
      {"tbnz w2, #0x0, loc_004006a8", true, 0x4006a8, ""},
      {"b main+0x10", true, std::nullopt, "main+0x10"},
      {"b 0x400700", true, 0x400700, ""},
      {"br x16", false, std::nullopt, ""},
      {"blr x3", false, std::nullopt, ""},
      {"bic x0, x1, x2", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
  };
  for (const Case &c : cases) {
    const std::optional<sim::view::BranchTarget> got = branch_target(c.text);
    // An ASSERT, because got is dereferenced below; the first mismatch here ends the whole table.
    ASSERT_EQ(got.has_value(), c.branch) << c.text;
    if (!got)
      continue;
    // Optionals are compared, so a case with nullopt also fails when an address is reported beside
    // the name.
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(got->name, c.name) << c.text;
  }
}

}  // namespace
