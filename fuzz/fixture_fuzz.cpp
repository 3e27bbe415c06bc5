// libFuzzer target for the fixture reader: any bytes are parsed, and whatever
// parses is built into a database, within the reader's limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fixture.hpp"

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
  if (sim::app::build_fixture("fuzz.fix", *fixture, db, error)) {
    // Touch what was built: every function's chart and a few flags.
    for (const sim::Function &fn : db.functions()) {
      const std::vector<sim::BlockSpec> chart = db.chart_of(fn, FC_NOEXT);
      for (const sim::BlockSpec &b : chart)
        (void)db.flags(b.start);
    }
  } else if (error.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
