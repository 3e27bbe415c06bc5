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

// The database that open_into_database fills while discovery ends holds what
// open_image and fill_database, one after the other, put there.
TEST(OpenIntoDatabase, FillsAsOpeningThenFillingDo) {
  std::string error;
  const std::shared_ptr<const Image> opened = open_image(LIBC_PATH, error);
  ASSERT_NE(opened, nullptr) << error;
  Database filled_after;
  ASSERT_TRUE(fill_database(opened, filled_after, error)) << error;
  Database filled_beside;
  const std::shared_ptr<const Image> image = open_into_database(LIBC_PATH, filled_beside, error);
  ASSERT_NE(image, nullptr) << error;
  ASSERT_TRUE(image->kept_flows && image->kept_flows->frozen());

  const std::vector<const Function *> &want = filled_after.functions_by_start();
  const std::vector<const Function *> &got = filled_beside.functions_by_start();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->start, want[i]->start) << i;
    EXPECT_EQ(got[i]->end, want[i]->end) << i;
    EXPECT_EQ(got[i]->name, want[i]->name) << i;
  }
  const std::vector<Database::Segment> &segments = filled_beside.segments();
  ASSERT_EQ(segments.size(), filled_after.segments().size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const Database::Segment &a = segments[i], &b = filled_after.segments()[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.stored, b.stored);
    EXPECT_EQ(a.executable, b.executable);
    // The bytes are the image's own, not another copy's.
    const auto held = std::find_if(image->segments.begin(), image->segments.end(),
                                   [&](const Segment &s) { return s.start == a.start; });
    ASSERT_NE(held, image->segments.end()) << a.name;
    EXPECT_EQ(a.data, held->data) << a.name;
  }
}

}  // namespace
}  // namespace sim::app
