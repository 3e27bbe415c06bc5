/*
 * Lays small x86 byte sequences into an in-memory image, decodes them as a single function and
 * checks which addresses are reported as seams. Each case goes through the same steps: pieces
 * become a `laid_image`, the instruction set builds a flow over it, and `routine_seams` reads both
 * image and flow. Near-miss cases expect an empty list.
 */
#include "routine_seams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "elf_image.hpp"
#include "instruction_set.hpp"
#include "text_segment.hpp"

namespace {

using pieces = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

std::vector<uint8_t> nops(size_t count) { return std::vector<uint8_t>(count, 0x90); }

// One flow over [0x1000, 0x1100) that ran on past its routine, and the
// seams where the next routine starts in it; 0x1100 holds a `ret`.
TEST(RoutineSeams, WhereTheNextRoutineStarts) {
  // The displacement counts from the end of the five-byte call: 0x1005 + 0xFB = 0x1100.
  const std::vector<uint8_t> call_1100 = {0xE8, 0xFB, 0x00, 0x00, 0x00};  // at 0x1000
  const std::vector<uint8_t> xor_ret = {0x31, 0xC0, 0xC3};
  struct Case {
    const char *name;
    pieces code;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"after a call and its filler, on 16 bytes", {{0x1000, call_1100}, {0x1005, nops(11)},
                                                    {0x1010, xor_ret}}, {0x1010}},
      {"a loop head after a call and filler is a label",
       {{0x1000, call_1100}, {0x1005, nops(11)},
        {0x1010, {0xFF, 0xC8, 0x75, 0xFC, 0xC3}}},  // dec eax; jne 0x1010; ret
       {}},
      {"code right after a call: the call returns",
       {{0x1000, call_1100}, {0x1005, xor_ret}},
       {}},
      {"after filler but off the alignment",
       {{0x1000, call_1100}, {0x1005, nops(2)}, {0x1007, xor_ret}},
       {}},
      {"the one jump over filler to the code laid next",
       {{0x1000, {0xEB, 0x0E}}, {0x1002, nops(14)}, {0x1010, xor_ret}},  // jmp 0x1010
       {0x1010}},
      {"a second jump there makes it a label",
       {{0x1000, {0x85, 0xFF, 0x74, 0x0C,   // test edi, edi; je 0x1010
                  0xEB, 0x0A}},             // jmp 0x1010
        {0x1006, nops(10)},
        {0x1010, xor_ret}},
       {}},
      {"a jump over code that is no filler",
       {{0x1000, {0xEB, 0x0E}}, {0x1002, xor_ret}, {0x1005, nops(11)}, {0x1010, xor_ret}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pieces code = c.code;
    // This address is the function's exclusive end, so the call has a real target outside the flow
    // under test.
    code.push_back({0x1100, {0xC3}});
    // Must outlive the flow and the seam query, since the image's segment points into bytes that
    // `laid` owns.
    laid_image laid(64, 0, code, {});
    const sim::ImageFunction function = symbol_at("", 0x1000, 0x1100);
    const sim::FunctionFlow flow =
        sim::instruction_set_of(laid.image).flow(laid.image, function, false);
    // Compares whole vectors, so a surplus seam fails just as a missing one does.
    EXPECT_EQ(sim::routine_seams(laid.image, flow), c.want);
  }
}

}  // namespace
