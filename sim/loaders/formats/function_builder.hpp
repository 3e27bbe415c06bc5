// The readers' last step: image functions from named starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "elf_image.hpp"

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

}  // namespace sim
