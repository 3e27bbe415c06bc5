// The loop finder and its steps against brute force, on charts decoded from
// the fuzzer's bytes: any successor numbers (out of range and negative ones
// too), overlapping, empty and inverted blocks, repeated and self edges.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuzz_bytes.hpp"
#include "loop_finder.hpp"
#include "loop_oracle.hpp"

extern "C" int vantro_checkmem(const char *, int) { return 0; }

namespace {

constexpr int MAX_BLOCKS = 40;

// Mostly block numbers of the chart; now and then a value outside it.
int successor(Bytes &in, int count) {
  const uint8_t b = in.next();
  if (b < 0xF0)
    return b % (count + 1);  // count itself is one past the end
  static const int odd[] = {-1,
                            -2,
                            std::numeric_limits<int>::min(),
                            std::numeric_limits<int>::max(),
                            1 << 30,
                            -(1 << 30),
                            255,
                            65536};
  return odd[(b - 0xF0) % 8];
}

[[noreturn]] void fail(const char *what, int at) {
  std::fprintf(stderr, "finder_fuzz: %s (block %d)\n", what, at);
  std::abort();
}

// What collect_reachable must add to a seeded set: every node reachable from n
// through nodes that were not in the seed (seeded nodes are not expanded).
intset_t seeded_reach(const flow_chart_t &fc, int n, const intset_t &seed) {
  intset_t visited = seed;
  if (visited.count(n))
    return visited;
  const int count = static_cast<int>(fc.blocks.size());
  std::vector<int> work{n};
  visited.insert(n);
  while (!work.empty()) {
    const int b = work.back();
    work.pop_back();
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < count && visited.insert(t).second)
        work.push_back(t);
  }
  return visited;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  const int count = in.next() % (MAX_BLOCKS + 1);
  flow_chart_t fc;
  for (int b = 0; b < count; ++b) {
    fc.blocks.emplace_back();
    basic_block_t &block = fc.blocks.back();
    // A small address space, so that blocks overlap, touch and come out empty
    // or inverted.
    block.start = 0x1000 + in.next();
    const uint8_t length = in.next();
    block.end = length >= 0xF8 ? block.start - (length & 7) : block.start + length % 24;
    const int successors = in.next() % 6;
    for (int i = 0; i < successors; ++i)
      block.successors.push_back(successor(in, count));
  }

  const auto reach = oracle::closure(fc);
  // Every block start, the address before it, and a few addresses from the bytes.
  std::vector<ea_t> addresses{0, NO_ADDRESS};
  for (const basic_block_t &block : fc.blocks) {
    addresses.push_back(block.start);
    addresses.push_back(block.start - 1);
    addresses.push_back(block.end);
  }
  for (int i = 0; i < 4 && !in.empty(); ++i)
    addresses.push_back(0x1000 + in.next());
  for (ea_t ea : addresses)
    if (find_loop(fc, ea) != oracle::loop_at(fc, reach, ea))
      fail("find_loop differs from the closure", oracle::cursor_block(fc, ea));

  if (count == 0)
    return 0;
  const int start = in.next() % count;
  intset_t seed;
  for (int i = in.next() % 4; i > 0; --i)
    seed.insert(in.next() % count);

  intset_t reachable = seed;
  collect_reachable(fc, start, reachable);
  if (reachable != seeded_reach(fc, start, seed))
    fail("collect_reachable differs from a plain search", start);

  preds_t preds;
  build_predecessors(fc, preds);
  if (static_cast<int>(preds.size()) != count)
    fail("one predecessor list per block", count);
  preds_t want(static_cast<size_t>(count));
  for (int b = 0; b < count; ++b)
    for (int t : fc.blocks[b].successors)
      if (t >= 0 && t < count)
        want[t].push_back(b);
  if (preds != want)
    fail("build_predecessors differs from appending", start);

  intset_t reaching;
  collect_reaching(preds, start, reaching);
  for (int b = 0; b < count; ++b)
    if ((reaching.count(b) != 0) != (b == start || reach[b][start]))
      fail("collect_reaching differs from the closure", b);
  return 0;
}
