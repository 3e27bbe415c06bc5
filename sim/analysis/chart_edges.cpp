/*
 * Packs each block's successor list into one flat array with offsets, then derives the predecessor
 * arrays from it by a counting sort. The private constructor sizes the scratch array that
 * append_block uses to drop repeats. append_block must run once per block in ascending order, and
 * finish last, since it frees that scratch.
 */
#include "chart_edges.hpp"

#include <limits>
#include <stdexcept>

namespace sim::analysis {

ChartEdges::ChartEdges(size_t block_count) {
  // Block numbers are ints and edge positions 32-bit: a chart past either is
  // no function's.
  if (block_count > static_cast<size_t>(std::numeric_limits<int>::max() - 1))
    throw std::length_error("flow chart: too many blocks");
  successor_first_.reserve(block_count + 1);
  seen_in_block_.assign(block_count, 0);
}

ChartEdges ChartEdges::of_lists(const std::vector<std::vector<int>> &successors) {
  return ChartEdges(successors.size(),
                    [&successors](size_t b) -> const std::vector<int> & { return successors[b]; });
}

void ChartEdges::append_block(const int *successors, size_t count) {
  // The offsets begin with a single 0, so block 0 stamps 1 and a 0 in seen_in_block_ means not
  // listed yet; nothing needs clearing between blocks.
  const uint32_t stamp = static_cast<uint32_t>(successor_first_.size());  // 1 + this block
  const int64_t block_count = static_cast<int64_t>(seen_in_block_.size());
  for (size_t i = 0; i < count; ++i) {
    const int t = successors[i];
    if (t < 0 || t >= block_count || seen_in_block_[t] == stamp)
      continue;
    seen_in_block_[t] = stamp;
    successors_.push_back(t);
  }
  if (successors_.size() >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("flow chart: too many edges");
  successor_first_.push_back(static_cast<uint32_t>(successors_.size()));
}

void ChartEdges::finish() {
  std::vector<uint32_t>().swap(seen_in_block_);
  const int count = block_count();
  predecessor_first_.assign(static_cast<size_t>(count) + 1, 0);
  // Counting one slot late makes the running sum yield run starts: edges 0->1, 0->2, 1->2 count as
  // {0, 0, 1, 2} and sum to {0, 0, 1, 3}.
  for (int t : successors_)
    ++predecessor_first_[t + 1];
  for (int b = 0; b < count; ++b)
    predecessor_first_[b + 1] += predecessor_first_[b];
  predecessors_.resize(successors_.size());
  // Sources in ascending order: each target's run fills from its front.
  std::vector<uint32_t> next(predecessor_first_.begin(), predecessor_first_.end() - 1);
  for (int b = 0; b < count; ++b)
    for (int t : successors(b))
      predecessors_[next[t]++] = b;
}

}  // namespace sim::analysis
