/*
 * Checks that equal texts interned in one table share a single copy, that long texts are cut at
 * sim::max_name_length, and that a name stays readable once its table is gone. Each test builds
 * the tables it needs, so no count or sharing carries over between tests. Names built directly,
 * without a table, must still read and compare as plain text.
 */
#include "name_table.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(NameTable, OneSharedCopyPerDistinctText) {
  sim::NameTable table;
  const sim::Name a = table.intern("memcpy");
  // Joined at run time, so its characters lie apart from the literal's: sharing has to come from
  // equal contents, not equal pointers.
  const sim::Name b = table.intern(std::string("mem") + "cpy");
  const sim::Name c = table.intern("memmove");
  EXPECT_TRUE(a.shares(b));
  EXPECT_FALSE(a.shares(c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(table.distinct(), 2u);
}

TEST(NameTable, NamesAreCutAtTheLimit) {
  struct Case {
    const char *name;
    size_t length;
    size_t want;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"short", 10, 10},
      {"at the limit", sim::max_name_length, sim::max_name_length},
      {"a megabyte", 1 << 20, sim::max_name_length},
  };
  for (const Case &c : cases) {
    sim::NameTable table;
    const std::string text(c.length, 'x');
    EXPECT_EQ(table.intern(text).size(), c.want) << c.name;
    EXPECT_EQ(table.intern_c(text.c_str()).size(), c.want) << c.name;
  }
  // Two texts alike in their first max_name_length bytes are one name.
  sim::NameTable table;
  const std::string longer(sim::max_name_length + 5, 'y');
  EXPECT_TRUE(table.intern(longer).shares(table.intern(longer.substr(0, sim::max_name_length))));
}

TEST(NameTable, ReadsNoFurtherThanItsRoom) {
  sim::NameTable table;
  // No terminating zero here, so only the room passed to intern_c stops the read at the array's
  // end.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(table.intern_c(unterminated, sizeof unterminated), "abcd");
  EXPECT_EQ(table.intern_c(unterminated, 2), "ab");
}

TEST(NameTable, NamesOutliveTheirTable) {
  sim::Name kept;
  {
    sim::NameTable table;
    kept = table.intern("survivor");
  }
  EXPECT_EQ(kept, "survivor");
}

TEST(Name, ReadsAsItsText) {
  const sim::Name name("main");
  const std::string &text = name;
  EXPECT_EQ(text, "main");
  EXPECT_EQ(name + "+4", "main+4");
  EXPECT_EQ("in " + name, "in main");
  std::ostringstream out;
  out << name;
  EXPECT_EQ(out.str(), "main");
  EXPECT_TRUE(sim::Name().empty());
  EXPECT_LT(sim::Name("a"), sim::Name("b"));
}

}  // namespace
