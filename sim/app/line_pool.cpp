/*
 * Looks a text up by its hash, and on a miss copies its bytes into a chunk and gives it the next
 * id, which growing the slots leaves unchanged.
 */
#include "line_pool.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace sim::app {
namespace {

constexpr size_t chunk_bytes = 64 * 1024;

}  // namespace

uint32_t LinePool::intern(std::string_view text, size_t hash) {
  assert(hash == hash_of(text) && "a hash of another text");
  // Counts the text about to be added, so a free slot always ends the probe below: with 1024
  // slots, 512 texts fit and the next call grows.
  if ((texts_.size() + 1) * 2 > slots_.size())
    grow_slots();
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0) {
      texts_.push_back(store(text));
      hashes_.push_back(hash);
      slots_[slot] = static_cast<uint32_t>(texts_.size());
      return slots_[slot] - 1;
    }
    if (hashes_[slots_[slot] - 1] == hash && texts_[slots_[slot] - 1] == text)
      return slots_[slot] - 1;
  }
}

std::string_view LinePool::store(std::string_view text) {
  // Before the first chunk exists, chunks_.back() below would have nothing to return.
  if (text.empty())
    return {};
  if (chunk_size_ - chunk_used_ < text.size()) {
    // A text longer than a chunk gets one of its own size.
    chunk_size_ = std::max(chunk_bytes, text.size());
    chunks_.push_back(std::make_unique<char[]>(chunk_size_));
    chunk_used_ = 0;
  }
  char *at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, text.data(), text.size());
  chunk_used_ += text.size();
  return {at, text.size()};
}

void LinePool::grow_slots() {
  // Sizes stay powers of two, so that hash & mask reaches every slot.
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < texts_.size(); ++id) {
    size_t slot = hashes_[id] & mask;
    while (slots[slot] != 0)
      slot = (slot + 1) & mask;
    slots[slot] = id + 1;
  }
  slots_.swap(slots);
}

}  // namespace sim::app
