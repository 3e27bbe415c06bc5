#include "database.hpp"

#include <algorithm>

namespace sim {

void Database::add_segment(std::string name, ea_t start, std::vector<uint8_t> bytes,
                           bool executable) {
  Segment seg;
  seg.name = std::move(name);
  seg.start = start;
  seg.flags.assign(bytes.size(), 0);
  seg.bytes = std::move(bytes);
  seg.executable = executable;
  auto at = std::upper_bound(segments_.begin(), segments_.end(), start,
                             [](ea_t ea, const Segment &s) { return ea < s.start; });
  segments_.insert(at, std::move(seg));
}

const Database::Segment *Database::find_segment(ea_t ea) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), ea,
                             [](ea_t a, const Segment &s) { return a < s.start; });
  if (it == segments_.begin())
    return nullptr;
  --it;
  return ea - it->start < it->bytes.size() ? &*it : nullptr;
}

Database::Segment *Database::find_segment(ea_t ea) {
  return const_cast<Segment *>(static_cast<const Database *>(this)->find_segment(ea));
}

flags_t Database::flags(ea_t ea) const {
  if (const Segment *seg = find_segment(ea))
    return seg->flags[ea - seg->start];
  auto it = loose_flags_.find(ea);
  return it == loose_flags_.end() ? 0 : it->second;
}

void Database::set_flags(ea_t ea, flags_t value) {
  if (Segment *seg = find_segment(ea)) {
    seg->flags[ea - seg->start] = value;
    return;
  }
  if (value == 0)
    loose_flags_.erase(ea);
  else
    loose_flags_[ea] = value;
}

void Database::mark_item(ea_t start, ea_t end, flags_t head) {
  if (start >= end)
    return;
  set_flags(start, head);
  for (ea_t ea = start + 1; ea < end; ++ea)
    set_flags(ea, FF_TAIL);
}

std::optional<uint8_t> Database::byte(ea_t ea) const {
  if (const Segment *seg = find_segment(ea))
    return seg->bytes[ea - seg->start];
  return std::nullopt;
}

std::optional<uint8_t> Database::patch(ea_t ea, uint8_t value) {
  Segment *seg = find_segment(ea);
  if (seg == nullptr)
    return std::nullopt;
  uint8_t old = seg->bytes[ea - seg->start];
  seg->bytes[ea - seg->start] = value;
  return old;
}

Function &Database::add_function(ea_t start, ea_t end, std::string name) {
  functions_.push_back(Function{start, end, std::move(name), std::nullopt});
  sorted_ = false;
  return functions_.back();
}

void Database::sort_functions() {
  by_start_.clear();
  for (const Function &fn : functions_)
    by_start_.push_back(&fn);
  std::stable_sort(by_start_.begin(), by_start_.end(),
                   [](const Function *a, const Function *b) { return a->start < b->start; });
  sorted_ = true;
}

const Function *Database::function_at(ea_t ea) {
  if (!sorted_)
    sort_functions();
  auto it = std::upper_bound(by_start_.begin(), by_start_.end(), ea,
                             [](ea_t a, const Function *f) { return a < f->start; });
  // Functions rarely nest: look a few starts down for one that reaches ea.
  for (int tries = 0; tries < 16 && it != by_start_.begin(); ++tries) {
    --it;
    if (ea < (*it)->end) {
      prepare(**it);
      return *it;
    }
  }
  return nullptr;
}

const Function *Database::function_named(const std::string &name) const {
  for (const Function &fn : functions_)
    if (fn.name == name)
      return &fn;
  return nullptr;
}

void Database::prepare(const Function &fn) {
  if (!prepared_.insert(&fn).second)
    return;
  if (analyzer_ && !fn.blocks)
    analyzer_->mark(*this, fn);
}

std::vector<BlockSpec> Database::chart_of(const Function &fn, uint32_t chart_flags) {
  if (fn.blocks)
    return *fn.blocks;
  if (!analyzer_)
    return {};
  prepare(fn);
  return analyzer_->chart(*this, fn, chart_flags);
}

bgcolor_t Database::color(ea_t ea) const {
  auto it = colors_.find(ea);
  return it == colors_.end() ? DEFAULT_COLOR : it->second;
}

void Database::set_color(ea_t ea, bgcolor_t value) {
  if (value == DEFAULT_COLOR)
    colors_.erase(ea);
  else
    colors_[ea] = value;
}

}  // namespace sim
