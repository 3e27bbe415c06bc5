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

// A table appends a part's lines with the hashes the part's pool kept: the
// ids are those that the texts alone give, shared texts once, in order.
TEST(LinePool, TextsFromAnotherPoolWithTheirHashesGetTheIdsOfTheTexts) {
  LinePool part, plain, hashed;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i)
    texts.push_back("calls f" + std::to_string(i % 1700));
  for (const std::string &text : texts)
    part.intern(text);
  plain.intern("before");
  hashed.intern("before");
  for (uint32_t id = 0; id < part.distinct(); ++id) {
    EXPECT_EQ(part.hash(id), LinePool::hash_of(part.text(id)));
    EXPECT_EQ(hashed.intern(part.text(id), part.hash(id)), plain.intern(part.text(id))) << id;
  }
  EXPECT_EQ(hashed.distinct(), 1701u);
  for (const std::string &text : texts)
    EXPECT_EQ(hashed.intern(text), plain.intern(text)) << text;
}

}  // namespace
}  // namespace sim::app
