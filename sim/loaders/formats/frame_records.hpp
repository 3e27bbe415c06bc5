#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// A code range [start, end) that one unwind record describes, at the image's
// addresses.
struct FrameRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

// The ranges of the file's call-frame records: the FDEs of `.eh_frame` (ELF,
// and PE files that carry one) and, for PE32+, the RUNTIME_FUNCTION entries of
// the exception directory that start a function (chained entries, which
// continue another one, are left out). Only ranges that start in an executable
// segment are kept, clipped to its end; ascending by start, one per start.
// A signal trampoline's range starts at the trampoline, not at the byte before
// it where its record opens.
// A table that does not parse adds nothing (the frame parser keeps no partial
// result); a file that is no object file yields nothing. Never throws.
// With landing_pads, also the landing pads of the records' functions: the
// call-site tables of their language-specific data (`.gcc_except_table`, which
// a record's augmentation points at) and, for PE32+, the jump targets of the
// scope tables of __C_specific_handler (the `__except` blocks); each pad once,
// ascending, with the start of the record's range; a table that does not
// parse adds none, and a table that several records name counts for the first
// of them only.
struct LandingPad {
  uint32_t record_start = 0;
  uint32_t pad = 0;
};
std::vector<FrameRange> frame_ranges(const Image &image,
                                     std::vector<LandingPad> *landing_pads = nullptr);
// The same over the file's bytes at data, for an image whose own file is
// not set yet.
std::vector<FrameRange> frame_ranges(const Image &image, const uint8_t *data, size_t size,
                                     std::vector<LandingPad> *landing_pads);

// An ELF image's frame records, read on a thread of their own as soon as its
// reader knows the segments, beside the reader's other parts (a large
// library's records take as long as its symbols); what frame_ranges gives,
// with the landing pads. The bytes at data must outlive it; it ends with the
// reading done.
class frame_reading {
 public:
  // layout: the image's path, format, bitness and segments (only those are
  // read), kept here.
  frame_reading(Image layout, const uint8_t *data, size_t size);
  frame_reading(const frame_reading &) = delete;
  frame_reading &operator=(const frame_reading &) = delete;

  // Whether they are image's records: it has the same file bytes, path,
  // format, bitness and segments as the layout read.
  bool reads(const Image &image) const;
  // Waits for the records; a copy each time.
  std::vector<FrameRange> ranges(std::vector<LandingPad> *landing_pads) const;

 private:
  using records = std::pair<std::vector<FrameRange>, std::vector<LandingPad>>;
  Image layout_;
  const uint8_t *data_;
  size_t size_;
  std::shared_future<records> read_;
};

}  // namespace sim
