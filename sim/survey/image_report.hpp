// What one `vantro-sim loops --json` document says of an image, as the rows
// that the survey's database keeps. Fields the reader does not know are kept
// as JSON text beside the known ones, so that a loop or a forest element that
// grows a field loses nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::survey {

// One element of a loop's forest: the painted loop, or a loop inside it.
struct NestRecord {
  int position = 0;  // its index in the forest array
  int depth = 1;
  int parent = -1;  // the index of the loop around it, -1 for the first
  uint64_t header = 0;
  int header_block = 0;
  bool reducible = true;
  int entry_count = 0;
  int exit_count = 0;
  int block_count = 0;
  int instructions = 0;
  std::string entries;  // JSON: the entries' addresses
  std::string exits;    // JSON: the exit objects, whatever fields they carry
  std::string traits;   // JSON object of every field not above, "{}" when none
  std::vector<std::string> tags;
};

struct LoopRecord {
  int number = 0;  // its id in the document (largest first)
  uint64_t function_start = 0;
  uint64_t header = 0;
  int block_count = 0;
  int instructions = 0;
  int entry_count = 0;
  std::string ranges;  // JSON: [[start, end], ...]
  std::string traits;  // JSON object of every loop field not above
  std::vector<NestRecord> forest;
};

struct FunctionRecord {
  std::string name;
  uint64_t start = 0;
  int loops = 0;
  int unresolved_jumps = 0;
  uint64_t bytes_in_no_block = 0;
};

struct ImageReport {
  std::string format;           // "ELF", "PE32", "PE32+", "fixture"
  std::string architecture;     // "x86-64", "i386"; empty for a fixture
  int64_t function_count = -1;  // -1 when the document does not say
  int64_t loop_count = 0;
  std::string traits;  // JSON object of every top-level field not above (discovery's counts)
  std::vector<FunctionRecord> functions;  // those with a loop or an unresolved jump, by start
  std::vector<LoopRecord> loops;          // in the document's order
};

// Reads a loops --json document; false with a one-line error when it is not
// one (not JSON, another schema, a field of the wrong type).
bool parse_loops_json(const std::string &text, ImageReport &report, std::string &error);

// "ELF x86-64" -> ("ELF", "x86-64"); a kind of one word has no architecture.
void split_kind(const std::string &kind, std::string &format, std::string &architecture);

}  // namespace sim::survey
