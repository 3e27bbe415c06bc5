// libFuzzer target for the fixture reader: any bytes are parsed, and whatever
// parses is built into a database, within the reader's limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fixture.hpp"

namespace {

// The reader's limits let a 40-byte input build a million blocks and millions
// of heads; that cost is the reader's and the database's, checked by the
// per-input timeout. What this harness reads afterwards is a bounded sample, so
// that it adds nothing that grows with the input.
constexpr size_t max_blocks_read = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  std::optional<sim::app::Fixture> fixture = sim::app::parse_fixture("fuzz.fix", text, error);
  if (!fixture) {
    // One line, naming the file and a line number.
    if (error.compare(0, 9, "fuzz.fix:") != 0 || error.find('\n') != std::string::npos)
      __builtin_trap();
    return 0;
  }
  sim::Database db;
  if (!sim::app::build_fixture("fuzz.fix", *fixture, db, error)) {
    if (error.find('\n') != std::string::npos)
      __builtin_trap();
    return 0;
  }
  // The charts are the fixture's blocks exactly, successors as written; the
  // database holds the functions in file order.
  if (db.functions().size() != fixture->functions.size())
    __builtin_trap();
  size_t read = 0;
  for (size_t f = 0; f < fixture->functions.size() && read < max_blocks_read; ++f) {
    const std::vector<sim::BlockSpec> &written = fixture->functions[f].blocks;
    const std::vector<sim::BlockSpec> *chart = db.chart_view(db.functions()[f], FC_NOEXT);
    if (chart == nullptr || chart->size() != written.size())
      __builtin_trap();
    for (size_t b = 0; b < written.size() && read < max_blocks_read; ++b, ++read) {
      const sim::BlockSpec &block = (*chart)[b];
      if (block.start != written[b].start || block.end != written[b].end ||
          block.successors != written[b].successors)
        __builtin_trap();
      (void)db.flags(block.start);
    }
  }
  return 0;
}
