#include "view_lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts(const std::vector<sim::view::Choice> &choices) {
  std::vector<std::string> out;
  for (const sim::view::Choice &choice : choices)
    out.push_back(choice.text);
  return out;
}

// The functions list: address and name, and with a source where each start
// was learnt, in a column of its own before the name.
TEST(FunctionChoices, WithAndWithoutTheirSources) {
  sim::Database db;
  db.add_function(0x1020, 0x1030, "g");
  db.add_function(0x1000, 0x1010, "f");
  EXPECT_EQ(texts(sim::view::function_choices(db)),
            (std::vector<std::string>{"00001000  f", "00001020  g"}));
  const auto source = [](ea_t start) { return start == 0x1000 ? "symbol" : "gap-scan"; };
  EXPECT_EQ(texts(sim::view::function_choices(db, source)),
            (std::vector<std::string>{"00001000  symbol        f", "00001020  gap-scan      g"}));
}

}  // namespace
