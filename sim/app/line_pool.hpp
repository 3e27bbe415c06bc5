// One copy of each distinct line of text, by a small id: the loops table
// holds hundreds of thousands of lines saying what each loop does, most of
// them said of other loops too (the same calls, the same exit test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace sim::app {

class LinePool {
 public:
  // The id of text, the same for equal texts.
  uint32_t intern(std::string_view text) { return intern(text, hash_of(text)); }
  // The same, given text's hash_of: a text from another pool (its hash) is
  // not hashed again.
  uint32_t intern(std::string_view text, size_t hash);
  static size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }
  size_t hash(uint32_t id) const { return hashes_[id]; }
  // The text of an id that intern gave; valid as long as the pool.
  std::string_view text(uint32_t id) const { return texts_[id]; }
  size_t distinct() const { return texts_.size(); }

 private:
  std::string_view store(std::string_view text);
  void grow_slots();

  // Texts side by side in chunks that never move, so the views stay valid.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0, chunk_size_ = 0;
  std::vector<std::string_view> texts_;
  std::vector<size_t> hashes_;  // by id: growing the slots hashes no text again
  // Open addressing: id + 1 per used slot, 0 for a free one; at most half used.
  std::vector<uint32_t> slots_;
};

}  // namespace sim::app
