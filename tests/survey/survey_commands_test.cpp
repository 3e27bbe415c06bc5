// The values the survey's options take.
#include "survey_commands.hpp"

#include <gtest/gtest.h>

namespace {

// Suffixes are powers of 1024: 64K is 64 * 2^10 = 65536 bytes. Zero is refused in each spelling,
// and 9999999999999G, about 10^22 bytes, is refused because it does not fit 64 bits.
TEST(SurveyOptions, MemorySizes) {
  const struct {
    const char *text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"512M", true, 512ull << 20},
      {"2G", true, 2ull << 30},
      {"64K", true, 64ull << 10},
      {"1GiB", true, 1ull << 30},
      {"4096", true, 4096},
      {"0", false, 0},
      {"0M", false, 0},
      {"-1G", false, 0},
      {"2T", false, 0},
      {"G", false, 0},
      {"1.5G", false, 0},
      {"", false, 0},
      {"9999999999999G", false, 0},
  };
  for (const auto &c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(sim::survey::parse_memory_size(c.text, bytes), c.ok) << c.text;
    // The bytes are compared only after a success; what a refusal leaves in them is not laid down
    // here.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(SurveyOptions, Shards) {
  const struct {
    const char *text;
    bool ok;
    size_t index, count;
  } cases[] = {
      {"1/1", true, 0, 1},    {"2/4", true, 1, 4},   {"4/4", true, 3, 4}, {"0/4", false, 0, 0},
      {"5/4", false, 0, 0},   {"1/0", false, 0, 0},  {"1", false, 0, 0},  {"a/b", false, 0, 0},
      {"1/2/3", false, 0, 0}, {"-1/2", false, 0, 0}, {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    // The text counts shards from 1 and the index from 0, so "2/4" gives index 1 of 4. No case
    // expects 99, so a success that sets nothing fails.
    size_t index = 99, count = 99;
    EXPECT_EQ(sim::survey::parse_shard(c.text, index, count), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(index, c.index) << c.text;
      EXPECT_EQ(count, c.count) << c.text;
    }
  }
}

}  // namespace
