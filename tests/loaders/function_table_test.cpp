#include "function_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "worker_threads.hpp"

namespace {

// The table is walked in pieces of the address space on several threads:
// with the functions bunched at both ends and none between, some pieces are
// empty and the others uneven, and still every function comes once, in
// order, with its name.
TEST(FunctionTable, FinishGivesEveryFunctionOnceInOrder) {
  constexpr uint32_t per_bunch = 10000, size = 4;
  sim::Image image;
  image.bitness = 64;
  for (const uint32_t base : {0x1000u, 0xF0000000u})
    for (uint32_t i = 0; i < per_bunch; ++i) {
      sim::ImageFunction symbol;
      symbol.name = "f" + std::to_string(image.functions.size());
      symbol.start = base + i * size;
      symbol.end = symbol.start + size;
      image.functions.push_back(symbol);
    }
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    sim::set_thread_count(threads);
    std::vector<sim::ImageFunction> symbols = image.functions;
    sim::FunctionTable table(image);
    const uint32_t found = 0x80000000u, last = 0xF0000000u + per_bunch * size;
    ASSERT_TRUE(table.add(found, "", sim::FunctionSource::call));
    ASSERT_TRUE(table.add(last, "", sim::FunctionSource::call));
    const std::vector<sim::ImageFunction> functions = table.finish(symbols);
    ASSERT_EQ(functions.size(), 2 * per_bunch + 2);
    size_t symbol = 0;
    for (size_t i = 0; i < functions.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(functions[i - 1].start, functions[i].start) << i;
      }
      const uint32_t start = functions[i].start;
      if (start == found || start == last) {
        EXPECT_EQ(functions[i].name, sim::unnamed_function(start));
        continue;
      }
      ASSERT_LT(symbol, image.functions.size());
      EXPECT_EQ(start, image.functions[symbol].start) << i;
      EXPECT_EQ(functions[i].name, image.functions[symbol].name) << i;
      ++symbol;
    }
    EXPECT_EQ(symbol, image.functions.size());
  }
  sim::set_thread_count(0);
}

}  // namespace
