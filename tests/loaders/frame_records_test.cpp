#include "frame_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery.hpp"
#include "forged_images.hpp"
#include "pe_image.hpp"
#include "x86_flow.hpp"

namespace {

sim::Image load(const forged::bytes_t &bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M'
             ? sim::load_pe_bytes("forged.exe", bytes.data(), bytes.size())
             : sim::load_elf_bytes("forged.elf", bytes.data(), bytes.size());
}

std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const sim::Image &image) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const sim::FrameRange &range : sim::frame_ranges(image))
    ranges.emplace_back(range.start, range.end);
  return ranges;
}

// Records whose tables lie where the file holds no byte, or whose lengths
// wrap: read as far as the file holds them, clipped to their segment.
TEST(FrameRanges, ForgedRecordsAreReadOnlyFromTheFilesBytes) {
  struct Case {
    const char *name;
    forged::bytes_t (*make)();
    std::vector<std::pair<uint32_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"exception directory past the file", forged::pe_exceptions_past_file, {}},
      {"unwind information past the file (reads as zero)", forged::pe_unwind_past_file,
       {{0x10001000, 0x1000100a}}},
      {"length 2^64 - 1 stops at the segment's end", forged::elf_frame_record_wrapping,
       {{0x401000, 0x40100a}}},
  };
  for (const Case &c : cases) {
    const sim::Image image = load(c.make());
    EXPECT_EQ(ranges_of(image), c.want) << c.name;
  }
}

// The function that the wrapped record opens holds its loop.
TEST(FrameRanges, WrappedRecordGivesAFunctionWithItsLoop) {
  const forged::bytes_t bytes = forged::elf_frame_record_wrapping();
  sim::Image image = load(bytes);
  sim::discover_functions(image);
  const sim::ImageFunction *function = image.function_at(0x401004);
  ASSERT_NE(function, nullptr) << "the loop is in no function";
  EXPECT_EQ(function->start, 0x401000u);
  EXPECT_EQ(function->end, 0x40100au);
  const sim::FunctionFlow flow = sim::analyze_function(image, *function, true);
  bool back_edge = false;
  for (size_t b = 0; b < flow.blocks.size(); ++b)
    for (int successor : flow.blocks[b].successors)
      back_edge = back_edge || (successor >= 0 && flow.blocks[static_cast<size_t>(successor)].start <=
                                                      flow.blocks[b].start);
  EXPECT_TRUE(back_edge) << "the loop's back edge is lost";
}

}  // namespace

namespace {

// A call-site table that many records name is read once, for the first: its
// pads count from that record's start.
TEST(FrameRanges, ASharedCallSiteTableIsReadOnce) {
  const forged::bytes_t bytes = forged::elf_shared_call_site_table(200, 300);
  const sim::Image image = load(bytes);
  std::vector<sim::LandingPad> pads;
  EXPECT_EQ(sim::frame_ranges(image, &pads).size(), 200u);
  ASSERT_EQ(pads.size(), 300u);
  for (size_t i = 0; i < pads.size(); ++i) {
    EXPECT_EQ(pads[i].record_start, 0x401000u) << i;
    EXPECT_EQ(pads[i].pad, 0x401000u + 1 + i) << i;
  }
}

// The ELF reader reads the records beside its other parts: the same
// records and pads, for this image only.
TEST(FrameRanges, TheReaderReadsThemAheadForItsImageOnly) {
  const forged::bytes_t bytes = forged::elf_shared_call_site_table(200, 300);
  const sim::Image image = load(bytes);
  ASSERT_TRUE(image.frames_ahead);
  ASSERT_TRUE(image.frames_ahead->reads(image));
  std::vector<sim::LandingPad> pads, ahead_pads;
  const std::vector<sim::FrameRange> ranges = sim::frame_ranges(image, &pads);
  for (int taken = 0; taken < 2; ++taken) {
    const std::vector<sim::FrameRange> ahead = image.frames_ahead->ranges(&ahead_pads);
    ASSERT_EQ(ahead.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
      EXPECT_TRUE(ahead[i].start == ranges[i].start && ahead[i].end == ranges[i].end) << i;
    ASSERT_EQ(ahead_pads.size(), pads.size());
    for (size_t i = 0; i < pads.size(); ++i)
      EXPECT_TRUE(ahead_pads[i].pad == pads[i].pad &&
                  ahead_pads[i].record_start == pads[i].record_start)
          << i;
  }
  sim::Image moved = image;
  moved.segments.back().size += 0x10;
  EXPECT_FALSE(image.frames_ahead->reads(moved));
  const sim::Image copied = load(bytes);  // the same bytes, another copy of them
  EXPECT_FALSE(image.frames_ahead->reads(copied));
}

}  // namespace
