#include "x86_code_shapes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"
#include "text_segment.hpp"

namespace {

// A .text segment at 0x1000 of 0x80 bytes of int3 with the pieces laid in,
// and a .got.plt at 0x3000 for i386 position-independent code to reach from.
struct pic_image {
  std::vector<uint8_t> code;
  std::vector<uint8_t> got;
  sim::Image image;

  pic_image(int bitness, std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces)
      : code(0x80, 0xCC), got(0x40, 0) {
    for (const auto &[at, bytes] : pieces)
      std::copy(bytes.begin(), bytes.end(), code.begin() + (at - 0x1000));
    image.bitness = bitness;
    image.segments.push_back(text_at_0x1000(code));
    sim::Segment table;
    table.name = ".got.plt";
    table.start = 0x3000;
    table.size = table.stored = static_cast<uint32_t>(got.size());
    table.data = got.data();
    image.segments.push_back(table);
  }

  std::vector<uint32_t> taken_from(uint32_t start, uint32_t end) const {
    sim::ImageFunction function;
    function.start = start;
    function.end = end;
    const sim::FunctionFlow flow = sim::instruction_set_of(image).flow(image, function, false);
    return sim::x86::got_relative_code_addresses(image, flow);
  }
};

// `lea reg, [GOT_REG+disp32]` takes label@GOTOFF once the function has set
// GOT_REG to the GOT's address, in either compiler's way.
TEST(GotRelativeCodeAddresses, FromTheGotRegister) {
  using pieces = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
  // 0x3000 - 0x1005: the GOT from the address of the pop or the return address.
  const std::vector<uint8_t> to_got = {0xFB, 0x1F, 0x00, 0x00};
  auto add_ebx = [&](std::vector<uint8_t> head) {
    head.insert(head.end(), {0x81, 0xC3});
    head.insert(head.end(), to_got.begin(), to_got.end());
    return head;
  };
  const std::vector<uint8_t> call_next_pop_ebx = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B};
  const std::vector<uint8_t> call_thunk = {0xE8, 0x2B, 0x00, 0x00, 0x00};  // call 0x1030
  const std::vector<uint8_t> thunk_ebx = {0x8B, 0x1C, 0x24, 0xC3};         // mov ebx, [esp]; ret
  const std::vector<uint8_t> lea_eax_code = {0x8D, 0x83, 0x40, 0xE0, 0xFF, 0xFF, 0xC3};  // 0x1040
  struct Case {
    const char *name;
    int bitness;
    pieces code;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"clang: call of the next instruction, pop, add",
       32,
       {{0x1000, add_ebx(call_next_pop_ebx)}, {0x100C, lea_eax_code}},
       {0x1040}},
      {"gcc: call of a get-PC thunk, add",
       32,
       {{0x1000, call_thunk}, {0x1005, add_ebx({})}, {0x100B, lea_eax_code}, {0x1030, thunk_ebx}},
       {0x1040}},
      {"an add that does not make the GOT's address",
       32,
       {{0x1000, {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B, 0x81, 0xC3, 0xFB, 0x2F, 0x00, 0x00}},
        {0x100C, lea_eax_code}},
       {}},
      {"an instruction between the pop and the add",
       32,
       {{0x1000, add_ebx({0xE8, 0x00, 0x00, 0x00, 0x00, 0x5B, 0x90})},
        {0x100D, lea_eax_code}},
       {}},
      {"a lea from another register",
       32,
       {{0x1000, add_ebx(call_next_pop_ebx)},
        {0x100C, {0x8D, 0x86, 0x40, 0xE0, 0xFF, 0xFF, 0xC3}}},  // lea eax, [esi-0x1fc0]
       {}},
      {"a call of code that is no get-PC thunk",
       32,
       {{0x1000, call_thunk}, {0x1005, add_ebx({})}, {0x100B, lea_eax_code},
        {0x1030, {0x8B, 0x1C, 0x24, 0x90, 0xC3}}},  // mov ebx, [esp]; nop; ret
       {}},
      {"an address outside code: data, not a routine",
       32,
       {{0x1000, add_ebx(call_next_pop_ebx)},
        {0x100C, {0x8D, 0x83, 0x10, 0x00, 0x00, 0x00, 0xC3}}},  // lea eax, [ebx+0x10]
       {}},
      {"x86-64 has no GOT register",
       64,
       {{0x1000, add_ebx(call_next_pop_ebx)}, {0x100C, lea_eax_code}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pic_image pic(c.bitness, c.code);
    EXPECT_EQ(pic.taken_from(0x1000, 0x1030), c.want);
  }
}

// An absolute immediate is an address where the image keeps its linked base,
// or where a relocation sets it; a RIP-relative one always is.
TEST(TakenCodeAddress, AbsoluteOnlyWhereTheImageKeepsItsBaseOrARelocationSetsIt) {
  const std::vector<uint8_t> mov_eax_1040 = {0xB8, 0x40, 0x10, 0x00, 0x00, 0xC3};
  const std::vector<uint8_t> push_1040 = {0x68, 0x40, 0x10, 0x00, 0x00, 0xC3};
  const std::vector<uint8_t> lea_rip_1040 = {0x48, 0x8D, 0x05, 0x39, 0x00, 0x00, 0x00, 0xC3};
  struct Case {
    const char *name;
    int bitness;
    std::vector<uint8_t> code;  // at 0x1000
    bool relocates;             // Image::relocates_absolute_addresses
    std::vector<sim::CodePointer> relocations;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"mov reg, imm32 in an image at its linked base", 32, mov_eax_1040, false, {}, 0x1040},
      {"mov reg, imm32 in a PIE: a number", 32, mov_eax_1040, true, {}, std::nullopt},
      {"mov reg, imm32 that a relocation sets", 32, mov_eax_1040, true, {{0x1001, 0x1040}},
       0x1040},
      {"a relocation elsewhere does not set it", 32, mov_eax_1040, true, {{0x1002, 0x1040}},
       std::nullopt},
      {"push imm32 in a PIE: a number", 32, push_1040, true, {}, std::nullopt},
      {"lea reg, [rip+disp32] needs no relocation", 64, lea_rip_1040, true, {}, 0x1040},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pic_image pic(c.bitness, {{0x1000, c.code}});
    pic.image.relocates_absolute_addresses = c.relocates;
    pic.image.code_pointers = c.relocations;
    const std::optional<sim::Instruction> insn = sim::decode_at(pic.image, 0x1000);
    ASSERT_TRUE(insn.has_value());
    EXPECT_EQ(sim::x86::taken_code_address(pic.image, *insn), c.want);
  }
}

}  // namespace
