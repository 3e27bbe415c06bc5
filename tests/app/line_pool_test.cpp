// The pool gives equal texts one id and keeps every text as it was given,
// across chunk ends and a text longer than a chunk.
#include "line_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::app {
namespace {

TEST(LinePool, EqualTextsShareOneIdAndEveryTextReadsBack) {
  LinePool pool;
  std::vector<std::string> texts = {"", "calls f", std::string(200000, 'x'), "exits when ecx >= 0x100"};
  for (int i = 0; i < 50000; ++i)
    texts.push_back("line " + std::to_string(i));
  std::vector<uint32_t> ids;
  for (const std::string &text : texts)
    ids.push_back(pool.intern(text));
  ASSERT_EQ(pool.distinct(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(pool.text(ids[i]), texts[i]) << i;
    EXPECT_EQ(pool.intern(std::string(texts[i])), ids[i]) << i;
  }
  EXPECT_EQ(pool.distinct(), texts.size());
}

}  // namespace
}  // namespace sim::app
