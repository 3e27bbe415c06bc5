// Reading loops --json into the survey's rows: known fields into columns,
// every other field kept, painted addresses dropped, bad documents refused.
#include "image_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using sim::survey::ImageReport;
using sim::survey::parse_loops_json;

// One loop of two forest elements; extra is spliced into the inner element.
std::string document(const std::string &inner_extra = "", const std::string &loop_extra = "") {
  // Each extra lands between two members of an object, so a non-empty one has to end with its own
  // comma, while an empty one leaves the JSON valid. The numbers and the hex strings agree: 4112
  // is 0x1010, the loop's header, and 4144 is 0x1030, the end of its range.
  return R"({"schema": 2, "binary": "a.out", "kind": "ELF x86-64", "function_count": 7,
  "loop_count": 1, "loops": [
  {"id": 1, "function": "f", "function_start": 4096, "function_address": "0x00001000",
   "header_address": "0x00001010", "entry_count": 1, "range_addresses": [["0x00001010", "0x00001030"]],
   "blocks": [1, 2, 3], "instructions": 9, "ranges": [[4112, 4144]], "painted": [4112, 4116],)" +
         loop_extra + R"(
   "forest": [{"depth": 1, "parent": -1, "header": 4112, "header_block": 1, "reducible": true,
     "entries": [4112], "entry_blocks": [1], "exits": [{"from_block": 3, "to_block": 4, "at": 4140, "to": 4144}],
     "block_count": 3, "instructions": 9},
    {"depth": 2, "parent": 0, "header": 4120, "header_block": 2, "reducible": false,
     "entries": [4120, 4128], "entry_blocks": [2, 3], "exits": [],)" +
         inner_extra + R"( "block_count": 2, "instructions": 5}]}],
  "unresolved_jumps": [{"function": "g", "function_start": 8192, "function_address": "0x00002000",
    "jumps": [8200, 8210], "bytes_in_no_block": 12}],
  "discovery": {"symbol": 2}, "heap": {}, "heap_clean": true})";
}

TEST(ImageReport, KnownFieldsBecomeColumns) {
  ImageReport r;
  std::string error;
  // The ASSERT ends the test on a refusal, with the parser's reason, because r holds nothing worth
  // comparing after one.
  ASSERT_TRUE(parse_loops_json(document(), r, error)) << error;
  EXPECT_EQ(r.format, "ELF");
  EXPECT_EQ(r.architecture, "x86-64");
  EXPECT_EQ(r.function_count, 7);
  EXPECT_EQ(r.loop_count, 1);
  // Both sides are parsed, so key order and spacing do not matter. schema and binary must be
  // missing from the traits too, like heap and heap_clean.
  EXPECT_EQ(nlohmann::json::parse(r.traits),
            nlohmann::json::parse(R"({"discovery": {"symbol": 2}})"))
      << "every top-level field without a column, the heap's report excepted";
  // An ASSERT, since loops[0] below needs the element to exist.
  ASSERT_EQ(r.loops.size(), 1u);
  const auto &l = r.loops[0];
  EXPECT_EQ(l.number, 1);
  EXPECT_EQ(l.function_start, 4096u);
  // 0x1010 is 4112, which the document gives twice: as the header_address string and as the header
  // of the outer forest element.
  EXPECT_EQ(l.header, 0x1010u);
  EXPECT_EQ(l.block_count, 3);
  EXPECT_EQ(l.instructions, 9);
  // Compared as exact text: the document's [[4112, 4144]] is stored without the space.
  EXPECT_EQ(l.ranges, "[[4112,4144]]");
  EXPECT_EQ(l.traits, "{}") << "painted addresses and the hex copies are not traits";
  ASSERT_EQ(l.forest.size(), 2u);
  // The position counts from 0 in forest order, and parent uses the same numbering: the inner
  // element at 1 names the outer one at 0. A parent of -1 marks the outermost.
  EXPECT_EQ(l.forest[1].position, 1);
  EXPECT_EQ(l.forest[1].parent, 0);
  EXPECT_FALSE(l.forest[1].reducible);
  // Counted from the entries array, [4120, 4128], as exit_count below is from the one object in
  // exits.
  EXPECT_EQ(l.forest[1].entry_count, 2);
  EXPECT_EQ(l.forest[0].exit_count, 1);
  EXPECT_EQ(nlohmann::json::parse(l.forest[0].exits)[0]["at"], 4140);
  // Functions: the one with the loop and the one with unresolved jumps, by start.
  ASSERT_EQ(r.functions.size(), 2u);
  // f starts at 4096 and g at 8192. g has no loop and is known only from unresolved_jumps, yet it
  // gets a row of its own.
  EXPECT_EQ(r.functions[0].name, "f");
  EXPECT_EQ(r.functions[0].loops, 1);
  EXPECT_EQ(r.functions[1].name, "g");
  // The length of the jumps array, [8200, 8210].
  EXPECT_EQ(r.functions[1].unresolved_jumps, 2);
  EXPECT_EQ(r.functions[1].bytes_in_no_block, 12u);
}

TEST(ImageReport, FieldsItDoesNotKnowAreKept) {
  ImageReport r;
  std::string error;
  // The first extra goes to the inner forest element, the second to the loop itself, so the checks
  // below also show that neither level's fields end up in the other's traits.
  ASSERT_TRUE(parse_loops_json(
      document(
          R"("tags": ["xor-decoder", "counted"], "trip_count": 256, "induction": {"step": 1},)",
          R"( "flattening": false,)"),
      r, error))
      << error;
  const auto &inner = r.loops[0].forest[1];
  // tags has a field of its own and keeps the document's order; it must not show up in the traits
  // compared below.
  EXPECT_EQ(inner.tags, (std::vector<std::string>{"xor-decoder", "counted"}));
  const auto traits = nlohmann::json::parse(inner.traits);
  EXPECT_EQ(traits, nlohmann::json::parse(R"({"trip_count": 256, "induction": {"step": 1}})"));
  EXPECT_EQ(nlohmann::json::parse(r.loops[0].traits),
            nlohmann::json::parse(R"({"flattening": false})"));
  EXPECT_TRUE(r.loops[0].forest[0].tags.empty());
}

TEST(ImageReport, WithoutAFunctionCountItIsUnknown) {
  std::string doc = document();
  // The 20 characters are the key, its value and the comma after it, so what is left is still
  // valid JSON.
  doc.erase(doc.find("\"function_count\": 7,"), 20);
  ImageReport r;
  std::string error;
  ASSERT_TRUE(parse_loops_json(doc, r, error)) << error;
  // -1 stands for unknown, which keeps it apart from an image with 0 functions.
  EXPECT_EQ(r.function_count, -1);
}

TEST(ImageReport, BadDocumentsAreRefused) {
  struct Case {
    const char *name;
    std::string text;
    const char *says;
  };
  std::string no_forest = document();
  // The 8 characters are the key with its quotes. The list stays in the loop under a name the
  // parser does not know, so the refusal comes from the missing forest and not from broken JSON.
  no_forest.replace(no_forest.find("\"forest\""), 8, "\"woods\"");
  std::string string_id = document();
  // Still valid JSON after the change: only the type of the id differs, and the text "1" must not
  // be converted to a number.
  string_id.replace(string_id.find("\"id\": 1"), 7, "\"id\": \"1\"");
  const Case cases[] = {
      {"not JSON", "heap after unload", "unreadable loops --json"},
      {"empty", "", "unreadable loops --json"},
      {"another schema", R"({"schema": 3, "loops": []})", "schema 1 to 2"},
      {"an array", "[1, 2]", "schema 1 to 2"},
      {"a loop without its forest", no_forest, "unreadable loops --json"},
      {"an id of the wrong type", string_id, "unreadable loops --json"},
  };
  // The report and the error are new for each case, so no message can be left over from the one
  // before. The array is valid JSON without a schema, so it gets the schema message and not the
  // unreadable one.
  for (const Case &c : cases) {
    ImageReport r;
    std::string error;
    EXPECT_FALSE(parse_loops_json(c.text, r, error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

TEST(ImageReport, KindSplitsIntoFormatAndArchitecture) {
  const struct {
    const char *kind, *format, *architecture;
  } cases[] = {{"ELF x86-64", "ELF", "x86-64"},
               {"PE32+ x86-64", "PE32+", "x86-64"},
               {"PE32 i386", "PE32", "i386"},
               {"fixture", "fixture", ""}};
  // The text before the space is the format and the text after it the architecture. A kind without
  // a space, as "fixture", is all format and leaves the architecture empty.
  for (const auto &c : cases) {
    std::string format, architecture;
    sim::survey::split_kind(c.kind, format, architecture);
    EXPECT_EQ(format, c.format) << c.kind;
    EXPECT_EQ(architecture, c.architecture) << c.kind;
  }
}

}  // namespace
