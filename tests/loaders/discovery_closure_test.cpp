#include "discovery_closure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "discovery.hpp"
#include "elf_image.hpp"
#include "text_segment.hpp"

namespace {

using pieces = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// i386: `push ebp; mov ebp, esp; jmp [eax*4+0x5000]`, a jump that no table
// resolves, then three cases on 16 bytes, the second opening like a routine,
// and a routine after them.
const pieces unresolved_with_cases = {
    {0x1000, {0x55, 0x89, 0xE5, 0xFF, 0x24, 0x85, 0x00, 0x50, 0x00, 0x00}},
    {0x1010, {0xB8, 0x01, 0x00, 0x00, 0x00, 0x5D, 0xC3}},  // mov eax, 1; pop ebp; ret
    {0x1020, {0x55, 0x89, 0xE5, 0x5D, 0xC3}},              // push ebp; mov ebp, esp; pop ebp; ret
    {0x1030, {0xB8, 0x03, 0x00, 0x00, 0x00, 0x5D, 0xC3}},  // mov eax, 3; pop ebp; ret
    {0x1040, {0x55, 0x89, 0xE5, 0x31, 0xC0, 0x5D, 0xC3}},  // a routine: xor eax, eax
};

// The same with the third case off the alignment, at 0x1038.
pieces unaligned_cases() {
  pieces code = unresolved_with_cases;
  code[3].first = 0x1038;
  return code;
}

// x86-64: a routine at 0x1000 with an unresolved jump, `mov eax, 1; ret` at
// 0x1040 after it; with `lea rax, [rip+0x38]` the routine takes 0x1040 itself.
pieces jump_then_code(bool takes_it) {
  std::vector<uint8_t> head = {0x55};  // push rbp
  if (takes_it)
    head.insert(head.end(), {0x48, 0x8D, 0x05, 0x38, 0x00, 0x00, 0x00});
  head.insert(head.end(), {0xFF, 0x24, 0xC5, 0x00, 0x50, 0x00, 0x00});  // jmp [rax*8+0x5000]
  return {{0x1000, head}, {0x1040, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}}};
}

// The weak passes' rules for what a start is, on hand-laid code: a table of
// labels is not a list of routines, a call that never returns runs through
// its filler, a routine may call the one right after such a call, and a seam
// in decoded code (see routine_seams) starts a routine.
TEST(DiscoveryClosure, WeakStarts) {
  struct Case {
    const char *name;
    int bitness;
    pieces code;
    std::vector<sim::ImageFunction> symbols;
    uint32_t entry;
    std::vector<sim::CodePointer> pointers;  // relocated words of data
    std::set<uint32_t> starts;               // found, by any source
    std::set<uint32_t> not_starts;           // no function may start here
  };
  const Case cases[] = {
      {"three pointers in a row into an unresolved jump's extent are its label table",
       32,
       unresolved_with_cases,
       {},
       0x1000,
       {{0x3000, 0x1010}, {0x3004, 0x1020}, {0x3008, 0x1030}},
       {0x1000, 0x1040},
       {0x1010, 0x1020, 0x1030}},
      {"the table in another order is the same table",
       32,
       unresolved_with_cases,
       {},
       0x1000,
       {{0x3008, 0x1010}, {0x3000, 0x1030}, {0x3004, 0x1020}},
       {0x1000, 0x1040},
       {0x1010, 0x1020, 0x1030}},
      {"pointers one word in two are records' pointers to routines",
       32,
       unresolved_with_cases,
       {},
       0x1000,
       {{0x3000, 0x1010}, {0x3008, 0x1020}, {0x3010, 0x1030}},
       {0x1000, 0x1020, 0x1040},
       {0x1010, 0x1030}},
      {"two pointers in a row are no table",
       32,
       unresolved_with_cases,
       {},
       0x1000,
       {{0x3000, 0x1020}, {0x3004, 0x1030}},
       {0x1000, 0x1020, 0x1040},
       {0x1010, 0x1030}},
      {"a routine whose last call never returns runs through the filler after it",
       64,
       {{0x1000, {0xC3}},
        {0x1010, {0x55, 0x48, 0x89, 0xE5,             // push rbp; mov rbp, rsp
                  0xE8, 0xE7, 0xFF, 0xFF, 0xFF,       // call 0x1000
                  0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {0x1020, {0x31, 0xC0, 0xC3}}},
       {symbol_at("alpha", 0x1000, 0x1001), symbol_at("beta", 0x1020, 0x1023)},
       0,
       {},
       {0x1010},
       {}},
      {"a routine may call the code right after a call that never returns",
       32,
       {{0x1000, {0xE8, 0xFB, 0x00, 0x00, 0x00,        // call 0x1100 (fatal)
                  0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {0x1010, {0x31, 0xC0, 0xC3}},                  // xor eax, eax; ret
        {0x1040, {0x55, 0x89, 0xE5,                    // push ebp; mov ebp, esp
                  0xE8, 0xC8, 0xFF, 0xFF, 0xFF,        // call 0x1010
                  0x5D, 0xC3}},                        // pop ebp; ret
        {0x1100, {0xC3}}},
       {symbol_at("fatal", 0x1100, 0x1101)},
       0x1000,
       {},
       {0x1000, 0x1010, 0x1040},
       {}},
      {"a routine after a call and filler in decoded code, its jump no longer the holder's",
       64,
       {{0x1000, {0x53, 0xE8, 0xFA, 0x00, 0x00, 0x00,  // push rbx; call 0x1100 (fatal)
                  0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {0x1010, {0x48, 0x89, 0xF8, 0xFF, 0xE0}},       // mov rax, rdi; jmp rax
        {0x1100, {0xC3}}},
       {symbol_at("fatal", 0x1100, 0x1101)},
       0x1000,
       {},
       {0x1000, 0x1010},
       {}},
      {"a label table waits for the function that a lone pointer leads to",
       32,
       unaligned_cases(),
       {},
       0,
       {{0x3100, 0x1000}, {0x3000, 0x1010}, {0x3004, 0x1020}, {0x3008, 0x1038}},
       {0x1000, 0x1040},
       {0x1010, 0x1020, 0x1038}},
      {"aligned routines after a weak start's unresolved jump are no label table",
       32,
       unresolved_with_cases,
       {},
       0,
       {{0x3100, 0x1000}, {0x3000, 0x1010}, {0x3004, 0x1020}, {0x3008, 0x1030}},
       {0x1000, 0x1020, 0x1040},
       {0x1010, 0x1030}},
      {"cold parts that call a routine never to return, one after another, jumped to apart",
       64,
       {{0x1000, {0xE8, 0xFB, 0x01, 0x00, 0x00,   // call 0x1200 (fatal)
                  0xE8, 0xF6, 0x01, 0x00, 0x00}},  // call 0x1200
        {0x1100, {0x85, 0xFF, 0x0F, 0x84, 0xF8, 0xFE, 0xFF, 0xFF,  // test edi, edi; je 0x1000
                  0xE8, 0x13, 0x00, 0x00, 0x00, 0xC3}},           // call 0x1120; ret
        {0x1120, {0x85, 0xFF, 0x0F, 0x84, 0xDD, 0xFE, 0xFF, 0xFF,  // test edi, edi; je 0x1005
                  0xC3}},
        {0x1200, {0xC3}}},
       {symbol_at("parent", 0x1100, 0x110E), symbol_at("fatal", 0x1200, 0x1201)},
       0,
       {},
       {0x1000, 0x1005, 0x1120},
       {}},
      {"pieces of a cold part that end in a trap, jumped to by one function, are one",
       64,
       {{0x1000, {0x31, 0xC0, 0x0F, 0x0B,    // xor eax, eax; ud2
                  0x31, 0xC0, 0x0F, 0x0B}},  // the second piece
        {0x1100, {0x85, 0xFF, 0x0F, 0x84, 0xF8, 0xFE, 0xFF, 0xFF,   // test edi, edi; je 0x1000
                  0x83, 0xFE, 0x01, 0x0F, 0x84, 0xF3, 0xFE, 0xFF, 0xFF,  // cmp esi, 1; je 0x1004
                  0xC3}}},
       {symbol_at("parent", 0x1100, 0x1112)},
       0,
       {},
       {0x1000},
       {0x1004}},
      {"an address another routine takes starts one past unresolved jumps",
       64,
       [] {
         pieces code = jump_then_code(false);
         code.push_back({0x1100, {0x48, 0x8D, 0x05, 0x39, 0xFF, 0xFF, 0xFF, 0xC3}});  // lea; ret
         return code;
       }(),
       {symbol_at("taker", 0x1100, 0x1108)},
       0x1000,
       {},
       {0x1000, 0x1040},
       {}},
      {"an address a routine takes in its own extent is its label",
       64,
       jump_then_code(true),
       {},
       0x1000,
       {},
       {0x1000},
       {0x1040}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    laid_image laid(c.bitness, c.entry, c.code, c.symbols);
    sim::Image &image = laid.image;
    image.code_pointers = c.pointers;
    image.relocations_mark_pointers = true;
    sim::discover_functions(image);
    std::set<uint32_t> found;
    for (const sim::ImageFunction &function : image.functions)
      found.insert(function.start);
    for (const uint32_t ea : c.starts)
      EXPECT_EQ(found.count(ea), 1u) << std::hex << ea;
    for (const uint32_t ea : c.not_starts)
      EXPECT_EQ(found.count(ea), 0u) << std::hex << ea;
  }
}

// A chain of routines found one wave each, every one calling the next and
// back into the first: once the table is large, a wave's calls are checked
// against the table as they are followed, and a call to a known start still
// starts nothing.
TEST(DiscoveryClosure, LateSmallWavesCallKnownStarts) {
  constexpr uint32_t count = 400, size = 16, base = 0x1000;
  pieces code;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = base + i * size;
    std::vector<uint8_t> body;
    auto call = [&](uint32_t to) {
      const uint32_t rel = to - (at + uint32_t(body.size()) + 5);
      body.push_back(0xE8);
      for (int b = 0; b < 4; ++b)
        body.push_back(static_cast<uint8_t>(rel >> (8 * b)));
    };
    if (i + 1 < count)
      call(at + size);
    call(base);
    body.push_back(0xC3);  // ret
    code.push_back({at, body});
  }
  laid_image laid(64, 0, code, {symbol_at("first", base, base + size)});
  const sim::DiscoveryStats stats = sim::discover_functions(laid.image);
  ASSERT_EQ(laid.image.functions.size(), count);
  for (uint32_t i = 0; i < count; ++i)
    EXPECT_EQ(laid.image.functions[i].start, base + i * size) << i;
  EXPECT_EQ(stats.count(sim::FunctionSource::call), count - 1);
}

}  // namespace
