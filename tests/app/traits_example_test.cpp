// What each loop of examples/traits.c does, as every build of it reads: the
// cipher, checksum and hash loops carry their algorithm, the decoder xor, the
// scan, copy and table loops their tags, and the plain loops none (a counter
// is not crypto, a copy is not xor, a loop around a call is only its call).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loop_nest.hpp"
#include "program.hpp"

namespace {

using sim::app::Program;
using sim::view::LoopFacts;

struct Want {
  const char *function;
  // Each loop of the function's forest: outermost loops by header address,
  // each followed by the loops inside it, depth first.
  struct Loop {
    std::vector<std::string> tags;
    std::optional<uint64_t> trip_count;
    std::vector<std::string> calls;  // without the image's symbol prefix
  };
  std::vector<Loop> loops;
};

const Want wants[] = {
    {"rc4_key_schedule", {{{}, 256, {}}, {{"crypto:rc4"}, 256, {}}}},
    {"tea_encrypt", {{{"crypto:tea"}, 32, {}}}},
    {"crc32_bitwise", {{{"xor", "crypto:crc32"}, std::nullopt, {}}, {{"xor", "crypto:crc32"}, 8, {}}}},
    {"fnv1a", {{{"scan", "crypto:fnv"}, std::nullopt, {}}}},
    {"xor_decode", {{{"xor"}, std::nullopt, {}}}},
    {"scan_length", {{{"scan"}, std::nullopt, {}}}},
    {"copy_words", {{{"copy"}, std::nullopt, {}}}},
    {"count_to_hundred", {{{}, 100, {}}}},
    {"call_each", {{{}, std::nullopt, {"report_one"}}}},
    {"state_machine", {{{"dispatcher"}, std::nullopt, {}}}},
    {"aes_sub_bytes", {{{"table", "crypto:aes"}, std::nullopt, {}}}},
};

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : ",") + item;
  return "{" + text + "}";
}

std::vector<LoopFacts> forest_of(const Program &program, const std::vector<sim::BlockSpec> &chart) {
  const sim::view::LoopNest nest(program.db(), chart, program.instructions());
  std::vector<int> roots(nest.forest().roots().begin(), nest.forest().roots().end());
  std::sort(roots.begin(), roots.end(), [&](int a, int b) {
    return nest.block_start(nest.forest().header(a)) < nest.block_start(nest.forest().header(b));
  });
  std::vector<LoopFacts> all;
  for (const int root : roots)
    for (LoopFacts &f : nest.nest(root))
      all.push_back(std::move(f));
  return all;
}

TEST(TraitsExample, EachLoopsTagsTripCountAndCallsInEveryBuild) {
  std::vector<std::string> paths;
  std::stringstream list(TRAITS_EXAMPLES);
  for (std::string path; std::getline(list, path, '|');)
    paths.push_back(path);
  ASSERT_GE(paths.size(), 2u) << "both ELF widths at least";
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    std::string error;
    std::unique_ptr<Program> program = Program::open(path, error);
    ASSERT_NE(program, nullptr) << error;
    ASSERT_NE(program->instructions(), nullptr);
    // An i386 PE image names C functions with a leading underscore.
    const std::string prefix = program->kind().rfind("PE32 ", 0) == 0 ? "_" : "";
    for (const Want &want : wants) {
      const sim::Function *fn = program->db().function_named(prefix + want.function);
      ASSERT_NE(fn, nullptr) << want.function;
      const std::vector<LoopFacts> got =
          forest_of(*program, program->db().chart_of(*fn, FC_NOEXT));
      ASSERT_EQ(got.size(), want.loops.size()) << want.function;
      for (size_t i = 0; i < got.size(); ++i) {
        const sim::analysis::LoopTraits &t = got[i].traits;
        const Want::Loop &w = want.loops[i];
        EXPECT_EQ(joined(t.tags), joined(w.tags)) << want.function << " loop " << i;
        EXPECT_EQ(t.trip_count, w.trip_count) << want.function << " loop " << i;
        std::vector<std::string> calls;
        for (const std::string &c : w.calls)
          calls.push_back(prefix + c);
        EXPECT_EQ(joined(t.calls), joined(calls)) << want.function << " loop " << i;
        EXPECT_FALSE(t.indirect_call) << want.function << " loop " << i;
        EXPECT_EQ(t.exit_condition.size(), got[i].exits.size()) << want.function;
      }
    }
  }
}

}  // namespace
