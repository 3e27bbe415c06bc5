// The readers' last step: image functions from named starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "elf_image.hpp"
#include "parallel_jobs.hpp"

namespace sim {

// Builds functions from names given in ascending start order, the preferred
// name first at each start: the first name at a start is the function's, the
// later ones its aliases, each text once. Linear in the names given, however
// many share a start.
// The order in which both readers give names to function_builder: by start,
// then the preferred name first: fewer leading underscores, a better rank (a
// lower number: the reader's own scale), shorter, then by text.
bool named_before_at_one_start(const std::string &a, int rank_a, const std::string &b, int rank_b);
// Inline: a sort's pairs mostly differ in their start.
inline bool named_before(uint32_t start_a, const std::string &a, int rank_a, uint32_t start_b,
                         const std::string &b, int rank_b) {
  if (start_a != start_b)
    return start_a < start_b;
  return named_before_at_one_start(a, rank_a, b, rank_b);
}

class function_builder {
 public:
  explicit function_builder(std::vector<ImageFunction> &functions) : functions_(functions) {}

  // The function at start (the last one, or a new one with end 0, and then
  // *added is set), with name among its names.
  ImageFunction &add(uint32_t start, const Name &name, bool *added = nullptr);

 private:
  bool named_already(const ImageFunction &function, const Name &name);

  std::vector<ImageFunction> &functions_;
  // The last function's names, once it has more than a few: fewer are
  // compared one by one (most starts have one or two names).
  std::unordered_set<std::string_view> seen_;
};

// Appends to functions what function_builder would from `count` names given
// in its order, the i-th at start_of(i) named name_of(i), each function then
// passed to complete(function, i, added) as add returns it. The same
// functions, built in spans on several threads: a span begins at a start's
// first name, so that one builder sees all of a start's names.
template <typename StartOf, typename NameOf, typename Complete>
void build_functions(std::vector<ImageFunction> &functions, size_t count, const StartOf &start_of,
                     const NameOf &name_of, const Complete &complete) {
  constexpr size_t names_per_span = 8192;
  std::vector<size_t> bounds{0};
  for (size_t at = names_per_span; at < count; at += names_per_span) {
    size_t first = std::max(at, bounds.back() + 1);
    while (first < count && start_of(first) == start_of(first - 1))
      ++first;
    if (first < count)
      bounds.push_back(first);
  }
  bounds.push_back(count);
  // The first span goes on from the functions already there, the others
  // start out alone and are moved in after it.
  std::vector<std::vector<ImageFunction>> later(bounds.size() - 2);
  for_each_job(bounds.size() - 1, 1, [&](size_t span) {
    function_builder builder(span == 0 ? functions : later[span - 1]);
    for (size_t i = bounds[span]; i < bounds[span + 1]; ++i) {
      bool added = false;
      ImageFunction &function = builder.add(start_of(i), name_of(i), &added);
      complete(function, i, added);
    }
  });
  std::vector<size_t> at{functions.size()};
  for (const std::vector<ImageFunction> &part : later)
    at.push_back(at.back() + part.size());
  functions.resize(at.back());
  for_each_job(later.size(), 1, [&](size_t part) {
    std::move(later[part].begin(), later[part].end(), functions.begin() + at[part]);
    std::vector<ImageFunction>().swap(later[part]);
  });
}

}  // namespace sim
