// Synthetic databases in a plain text format: functions with hand-written
// charts, instruction heads, data items and unexplored bytes. See
// sim/app/README-part.md for the format. Portable: no POSIX-only calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.hpp"

namespace sim::app {

// One item to mark in the flags words: [start, end) with `head` on the first
// byte and FF_TAIL on the rest (head FF_UNK clears the whole range).
struct FixtureMark {
  ea_t start = 0;
  ea_t end = 0;
  flags_t head = FF_UNK;
  int line = 0;
  ea_t step = 0;  // 0: one item; else items of `step` bytes each (the default heads)
};

struct FixtureSegment {
  std::string name;
  ea_t start = 0;
  ea_t end = 0;
  bool executable = true;
  int line = 0;
};

struct FixtureFunction {
  std::string name;
  ea_t start = 0;
  ea_t end = 0;
  std::vector<BlockSpec> blocks;
  int line = 0;
};

// A parsed fixture: pure data, checked for size limits, not yet a database.
struct Fixture {
  std::vector<FixtureSegment> segments;  // declared ones; none: made from the ranges
  std::vector<FixtureFunction> functions;
  std::vector<FixtureMark> marks;  // in file order, applied in that order
};

// Limits that keep any input cheap: a hostile or mistyped fixture is refused
// with a message instead of exhausting memory.
constexpr uint64_t FIXTURE_MAX_MAPPED = 16u << 20;  // bytes in segments
constexpr uint64_t FIXTURE_MAX_BLOCKS = 1u << 20;   // blocks in all charts
constexpr uint64_t FIXTURE_MAX_MARKED = 16u << 20;  // marked bytes, all marks added up
constexpr uint64_t FIXTURE_MAX_LOOSE = 1u << 20;    // of which outside every segment

// Whether `word` begins a fixture line (function, block, code, data, unknown,
// segment, generate).
bool is_fixture_directive(const std::string &word);

// Parses `text`; on failure answers nothing and sets error to one line
// "NAME:LINE: reason" (NAME stands for the file in messages).
std::optional<Fixture> parse_fixture(const std::string &name, const std::string &text,
                                     std::string &error);

// Fills an empty database: segments (declared, or one per merged range of
// blocks and marks), functions with their charts, then the marks in order.
// Answers false with "NAME:LINE: reason" when a limit is exceeded.
bool build_fixture(const std::string &name, const Fixture &fixture, Database &db,
                   std::string &error);

// Reads the file and does both; NAME in messages is `shown_name`.
bool load_fixture_file(const std::string &path, const std::string &shown_name, Database &db,
                       std::string &error);

}  // namespace sim::app
