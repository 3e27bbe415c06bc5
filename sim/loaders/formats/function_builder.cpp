#include "function_builder.hpp"

namespace sim {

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
