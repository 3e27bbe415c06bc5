/*
 * Orders the names that share a start and folds them, as they arrive, into one function per start.
 * add looks only at the last function, so equal starts must arrive together, and named_already
 * keeps repeated texts out of the aliases, by a scan while they are few and through seen_ after
 * that.
 */
#include "function_builder.hpp"

#include <algorithm>

namespace sim {

namespace {

size_t underscores(const std::string &name) {
  size_t count = 0;
  while (count < name.size() && name[count] == '_')
    ++count;
  return count;
}

}  // namespace

bool named_before_at_one_start(const std::string &a, int rank_a, const std::string &b, int rank_b) {
  // Underscores outweigh rank: "main" goes before "_main" even when its rank is the worse one.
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
    // The set describes the previous function; left filled, it would suppress aliases of the new
    // one.
    if (!seen_.empty())
      seen_.clear();
    ImageFunction function;
    function.name = name;
    function.start = start;
    functions_.push_back(std::move(function));
    return functions_.back();
  }
  ImageFunction &merged = functions_.back();
  if (!named_already(merged, name))
    merged.aliases.push_back(name);
  return merged;
}

bool function_builder::named_already(const ImageFunction &function, const Name &name) {
  constexpr size_t few_aliases = 8;
  if (function.aliases.size() < few_aliases)
    return function.name == name ||
           std::find(function.aliases.begin(), function.aliases.end(), name) !=
               function.aliases.end();
  // The views stay valid: names are shared and immutable, held by the function.
  if (seen_.empty()) {
    seen_.insert(function.name.str());
    for (const Name &alias : function.aliases)
      seen_.insert(alias.str());
  }
  // insert tells whether the text was new and records it in the same step.
  return !seen_.insert(name.str()).second;
}

}  // namespace sim
