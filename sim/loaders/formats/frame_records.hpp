#pragma once

#include <cstdint>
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

}  // namespace sim
