/*
 * Feeds lists of (start, name) pairs, grouped by start, to the builder and compares the functions
 * that come out with expected ones. Plain structs of strings hold the input and the expected
 * output, and build() converts between them and the loader's own types. A separate test checks the
 * order that named_before gives to two named starts. The last test has no table of expected
 * values: it takes what a single function_builder makes of a large list as the reference for
 * build_functions.
 */
#include "function_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct named_start {
  uint32_t start;
  std::string name;
};

struct built_function {
  uint32_t start;
  std::string name;
  std::vector<std::string> aliases;
};

// The builder writes into `functions`, so that vector is declared first and read once the names
// are in. Names are added in the order given, which decides the name and the order of aliases.
std::vector<built_function> build(const std::vector<named_start> &names) {
  std::vector<sim::ImageFunction> functions;
  sim::function_builder builder(functions);
  for (const named_start &given : names)
    builder.add(given.start, sim::Name(given.name));
  std::vector<built_function> built;
  for (const sim::ImageFunction &function : functions) {
    built.push_back({function.start, function.name.str(), {}});
    for (const sim::Name &alias : function.aliases)
      built.back().aliases.push_back(alias.str());
  }
  return built;
}

// Names a..z at one start, with each text given `repeats` times in a row.
std::vector<named_start> many_names_at(uint32_t start, int distinct, int repeats) {
  std::vector<named_start> names;
  // many_names_at(0x10, 20, 2) gives a, a, b, b and so on to t, t: 40 entries. `distinct` must
  // stay within 26 for the texts to be letters.
  for (int i = 0; i < distinct; ++i)
    for (int r = 0; r < repeats; ++r)
      names.push_back({start, std::string(1, static_cast<char>('a' + i))});
  return names;
}

// The range is half open: letters(1, 20) is "b" to "t", the 19 aliases left when "a" names the
// function.
std::vector<std::string> letters(int from, int to) {
  std::vector<std::string> texts;
  for (int i = from; i < to; ++i)
    texts.push_back(std::string(1, static_cast<char>('a' + i)));
  return texts;
}

TEST(FunctionBuilder, FirstNameAtAStartNamesItAndLaterTextsAreAliasesOnce) {
  struct case_t {
    const char *what;
    std::vector<named_start> names;
    std::vector<built_function> expected;
  };
  // 42 names at 0x10 hold 20 distinct texts, so one name and 19 aliases are expected. The late "k"
  // repeats an alias, not the function's name.
  std::vector<named_start> many = many_names_at(0x10, 20, 2);
  many.push_back({0x10, "a"});  // the function's own name, past the few compared one by one
  many.push_back({0x10, "k"});
  many.push_back({0x20, "a"});  // the same text at the next start is its own name
  many.push_back({0x20, "b"});
  many.push_back({0x20, "a"});
  const case_t cases[] = {
      {"one name", {{0x10, "f"}}, {{0x10, "f", {}}}},
      {"aliases in order", {{0x10, "f"}, {0x10, "g"}, {0x10, "h"}}, {{0x10, "f", {"g", "h"}}}},
      {"a repeated text once",
       {{0x10, "f"}, {0x10, "g"}, {0x10, "f"}, {0x10, "g"}},
       {{0x10, "f", {"g"}}}},
      {"names at other starts",
       {{0x10, "f"}, {0x10, "g"}, {0x20, "g"}, {0x20, "f"}, {0x30, "h"}},
       {{0x10, "f", {"g"}}, {0x20, "g", {"f"}}, {0x30, "h", {}}}},
      {"many names at one start", many,
       {{0x10, "a", letters(1, 20)}, {0x20, "a", {"b"}}}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<built_function> built = build(c.names);
    // Stops the test on a different count, since the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(built.size(), c.expected.size());
    for (size_t i = 0; i < built.size(); ++i) {
      EXPECT_EQ(built[i].start, c.expected[i].start);
      EXPECT_EQ(built[i].name, c.expected[i].name);
      EXPECT_EQ(built[i].aliases, c.expected[i].aliases);
    }
  }
}

// In the first four rows a later key favours b, so a comparison that takes the keys in another
// order fails. In "g" against "ff", for example, the text alone would put "ff" first, but the
// shorter name wins.
TEST(NamedBefore, OrdersByStartThenUnderscoresRankLengthAndText) {
  struct case_t {
    uint32_t start_a;
    const char *a;
    int rank_a;
    uint32_t start_b;
    const char *b;
    int rank_b;
  };
  // Each row: a comes before b (and so b not before a).
  const case_t cases[] = {
      {0x10, "zz", 9, 0x20, "a", 0},   // the start first, whatever the names
      {0x10, "f", 9, 0x10, "_f", 0},   // fewer leading underscores before the rank
      {0x10, "_ff", 0, 0x10, "_f", 1}, // a better rank before the length
      {0x10, "g", 0, 0x10, "ff", 0},   // shorter
      {0x10, "fa", 0, 0x10, "fb", 0},  // then the text
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_TRUE(sim::named_before(c.start_a, c.a, c.rank_a, c.start_b, c.b, c.rank_b));
    EXPECT_FALSE(sim::named_before(c.start_b, c.b, c.rank_b, c.start_a, c.a, c.rank_a));
  }
  // Equal entries must not come before each other, as a strict weak ordering such as std::sort
  // needs.
  EXPECT_FALSE(sim::named_before(0x10, "f", 0, 0x10, "f", 0));
}

// One flag serves the three calls, so the second must set it back to false and not merely leave it
// alone.
TEST(FunctionBuilder, TellsWhetherTheStartIsNew) {
  std::vector<sim::ImageFunction> functions;
  sim::function_builder builder(functions);
  bool added = false;
  builder.add(0x10, sim::Name("f"), &added);
  EXPECT_TRUE(added);
  builder.add(0x10, sim::Name("g"), &added);
  EXPECT_FALSE(added);
  builder.add(0x20, sim::Name("g"), &added);
  EXPECT_TRUE(added);
}

// The names of a large table: runs of one start that cross the spans that
// build_functions cuts, the longest over several of them.
std::vector<named_start> runs_of_names() {
  std::vector<named_start> names;
  // The first two runs fill 1 + 8191 = 8192 names, and the run of 20000 takes positions 8194 to
  // 28193. Together the nine runs hold 37091 names, with starts from 0x10 to 0x90.
  const int run_lengths[] = {1, 8191, 2, 20000, 1, 3, 8192, 700, 1};
  uint32_t start = 0x10;
  for (const int length : run_lengths) {
    // With i % 50 a long run repeats its 50 texts, so dropping repeated aliases is tested across
    // the spans too.
    for (int i = 0; i < length; ++i)
      names.push_back({start, "f" + std::to_string(i % 50)});
    start += 0x10;
  }
  // Adds 9000 starts of one name each, for 46091 names in all.
  for (int i = 0; i < 9000; ++i, start += 0x10)
    names.push_back({start, "g" + std::to_string(i)});
  return names;
}

TEST(BuildFunctions, BuildsInSpansWhatOneBuilderBuilds) {
  const std::vector<named_start> names = runs_of_names();
  for (const bool continued : {false, true}) {
    SCOPED_TRACE(continued ? "after a function at the first start" : "from none");
    std::vector<sim::ImageFunction> one, spans;
    // Gives both vectors the same function at the first name's start, so building onto a function
    // that is already there is compared too.
    if (continued) {
      one.emplace_back();
      one.back().start = names.front().start;
      one.back().name = sim::Name("before");
      spans = one;
    }
    sim::function_builder builder(one);
    for (size_t i = 0; i < names.size(); ++i) {
      bool added = false;
      builder.add(names[i].start, sim::Name(names[i].name), &added).end += added ? 1000 : 1;
    }
    // The callback below returns a reference to a Name, so the names are made beforehand and kept
    // here for as long as build_functions runs.
    std::vector<sim::Name> given;
    for (const named_start &name : names)
      given.push_back(sim::Name(name.name));
    sim::build_functions(
        spans, names.size(), [&](size_t i) { return names[i].start; },
        [&](size_t i) -> const sim::Name & { return given[i]; },
        [](sim::ImageFunction &function, size_t, bool added) { function.end += added ? 1000 : 1; });
    ASSERT_EQ(spans.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(spans[i].start, one[i].start);
      EXPECT_EQ(spans[i].end, one[i].end);
      EXPECT_EQ(spans[i].name, one[i].name);
      EXPECT_EQ(spans[i].aliases, one[i].aliases);
    }
  }
}

}  // namespace
