// The edges of one function's flow chart, checked once so that no analysis
// has to: both directions, each as one flat array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::analysis {

// A read-only run of ints (block or loop numbers) inside an array that
// outlives it.
class IntRange {
 public:
  IntRange(const int *first, const int *last) : first_(first), last_(last) {}

  const int *begin() const { return first_; }
  const int *end() const { return last_; }
  size_t size() const { return static_cast<size_t>(last_ - first_); }
  bool empty() const { return first_ == last_; }
  int operator[](size_t i) const { return first_[i]; }

 private:
  const int *first_;
  const int *last_;
};

// The edges of a chart of block_count() blocks, numbered 0 up. A successor
// number outside [0, block_count()) is dropped, and one that a block lists
// again is kept at its first place only: every edge below is distinct.
class ChartEdges {
 public:
  ChartEdges() = default;

  // successors_of(b), for b in [0, block_count), is block b's successor list:
  // anything with data() and size() over int (a std::vector<int>, a block's
  // successors of the host's chart or of the loaders' flow).
  template <class SuccessorsOf>
  ChartEdges(size_t block_count, SuccessorsOf successors_of);

  // Lists of successor numbers, one per block.
  static ChartEdges of_lists(const std::vector<std::vector<int>> &successors);
  // Blocks, each with a member `successors` as above.
  template <class Blocks>
  static ChartEdges of_blocks(const Blocks &blocks);

  int block_count() const { return static_cast<int>(successor_first_.size()) - 1; }
  size_t edge_count() const { return successors_.size(); }
  // The order of the chart's list.
  IntRange successors(int block) const {
    return {successors_.data() + successor_first_[block],
            successors_.data() + successor_first_[block + 1]};
  }
  // Ascending.
  IntRange predecessors(int block) const {
    return {predecessors_.data() + predecessor_first_[block],
            predecessors_.data() + predecessor_first_[block + 1]};
  }

 private:
  explicit ChartEdges(size_t block_count);
  void append_block(const int *successors, size_t count);
  void finish();

  std::vector<uint32_t> successor_first_{0};  // block b's run is [first[b], first[b + 1])
  std::vector<int> successors_;
  std::vector<uint32_t> predecessor_first_;
  std::vector<int> predecessors_;
  std::vector<uint32_t> seen_in_block_;  // while appending: 1 + the last block that listed t
};

template <class SuccessorsOf>
ChartEdges::ChartEdges(size_t block_count, SuccessorsOf successors_of) : ChartEdges(block_count) {
  for (size_t b = 0; b < block_count; ++b) {
    const auto &list = successors_of(b);
    append_block(list.data(), list.size());
  }
  finish();
}

template <class Blocks>
ChartEdges ChartEdges::of_blocks(const Blocks &blocks) {
  return ChartEdges(
      blocks.size(), [&blocks](size_t b) -> const auto & { return blocks[b].successors; });
}

}  // namespace sim::analysis
