// The analyzer over an image that discovery went over: a patched byte is
// decoded afresh, never read from the flows that discovery kept for the
// bytes before the patch.
#include "elf_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "flow_store.hpp"

namespace sim::app {
namespace {

TEST(ElfAnalyzer, APatchedFunctionIsDecodedAfreshNotTakenFromTheKeptFlows) {
  std::string error;
  const std::shared_ptr<const Image> image = open_image(LIBC_PATH, error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_TRUE(image->kept_flows && image->kept_flows->frozen());
  Database db;
  ASSERT_TRUE(fill_database(image, db, error)) << error;
  // The first function of a few blocks whose kept flow holds.
  const Function *fn = nullptr;
  for (const ImageFunction &f : image->functions) {
    FunctionFlow kept;
    if (image->kept_flows->take(*image, f, false, kept) && kept.own_block_count >= 3) {
      fn = db.find_function(f.start);
      break;
    }
  }
  ASSERT_NE(fn, nullptr);
  const std::vector<BlockSpec> *before = db.chart_view(*fn, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_GE(before->size(), 3u);
  // A return at the entry: the function is one block of one instruction.
  ASSERT_TRUE(db.patch(fn->start, 0xC3).has_value());
  const std::vector<BlockSpec> *after = db.chart_view(*fn, 0);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].start, fn->start);
  EXPECT_EQ((*after)[0].end, fn->start + 1);
}

}  // namespace
}  // namespace sim::app
