#include "function_builder.hpp"

namespace sim {

namespace {

size_t underscores(const std::string &name) {
  size_t count = 0;
  while (count < name.size() && name[count] == '_')
    ++count;
  return count;
}

}  // namespace

bool named_before(uint32_t start_a, const std::string &a, int rank_a, uint32_t start_b,
                  const std::string &b, int rank_b) {
  if (start_a != start_b)
    return start_a < start_b;
  const size_t ua = underscores(a), ub = underscores(b);
  if (ua != ub)
    return ua < ub;
  if (rank_a != rank_b)
    return rank_a < rank_b;
  if (a.size() != b.size())
    return a.size() < b.size();
  return a < b;
}

ImageFunction &function_builder::add(uint32_t start, const Name &name, bool *added) {
  const bool is_new = functions_.empty() || functions_.back().start != start;
  if (added)
    *added = is_new;
  if (is_new) {
    seen_.clear();
    ImageFunction function;
    function.name = name;
    function.start = start;
    functions_.push_back(std::move(function));
    seen_.insert(functions_.back().name.str());
    return functions_.back();
  }
  ImageFunction &merged = functions_.back();
  // The views stay valid: names are shared and immutable, held by the function.
  if (seen_.insert(name.str()).second)
    merged.aliases.push_back(name);
  return merged;
}

}  // namespace sim
