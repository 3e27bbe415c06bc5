#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.hpp"

namespace sim {

// The functions of an image as discovery grows them, one per start. An exact
// function's extent comes from an ELF symbol or a frame record; the others end
// where the next start is (or their segment ends). A given function is one that
// a symbol or a frame record set: no weaker source starts a function inside it.
class FunctionTable {
 public:
  // A symbol's function keeps its names in the image until finish(): a large
  // image's names are not copied for discovery.
  struct Entry {
    uint32_t start = 0;
    uint32_t end = 0;
    bool exact = false;
    bool given = false;
    FunctionSource source = FunctionSource::symbol;
    int32_t symbol = -1;            // its index in the image's functions, or -1
    Name name;                      // a function found here: its name, or empty
    std::vector<uint32_t> entries;  // further entries, ascending (see ImageFunction)
    bool contains(uint32_t ea) const { return ea >= start && ea < end; }
  };

  // Every function the image has; ELF symbols carry their sizes, a PE symbol
  // or export is only a start (its extent reaches the next one).
  explicit FunctionTable(const Image &image);

  bool has(uint32_t start) const { return known.count(start) != 0; }
  size_t size() const { return known.size(); }
  std::vector<uint32_t> starts() const;
  // Calls visit(entry) for every function, ascending by start.
  template <typename Visit>
  void for_each_entry(const Visit &visit) const {
    for (const auto &known_entry : known)
      visit(known_entry.second);
  }

  // A new function at start; false (and nothing changes) when one is there.
  bool add(uint32_t start, Name name, FunctionSource source);
  // Gives a function that only had a start the extent [start, end) of a frame
  // record, or adds one with it, unless start lies inside an exact function
  // (a record inside a symbol's extent describes a part of that function);
  // true when the function is new.
  bool add_extent(uint32_t start, uint32_t end);

  // Adds entry (not the start) to the entries of the function at start.
  void add_entry(uint32_t start, uint32_t entry);

  Entry *find(uint32_t start);
  const Entry *find(uint32_t start) const;
  // The function with the highest start at or below ea, if any.
  const Entry *before(uint32_t ea) const;
  // ea lies inside an exact function, not at its start.
  bool inside_exact(uint32_t ea) const;
  // ea lies inside a given function's extent, not at its start: for a PE
  // symbol, up to the next start the loader knew.
  bool inside_given(uint32_t ea) const;

  // Where a function without a known extent ends now; with past_yielding,
  // the starts that yield (see yields) do not end it.
  uint32_t open_end(uint32_t start, bool past_yielding = false) const;
  // Where a function ends now: at its extent's end, or where open_end says,
  // and never past the next function's start. Functions never overlap, as in
  // the host: an address belongs to one function, and however many symbols
  // overlap, their code is decoded once, not once each.
  uint32_t end_of(const Entry &entry) const;
  // What decoding takes of a function: its extent and entries, not its names.
  // A function that does not yield runs past the starts that do (see
  // DiscoveryClosure::prune_yielding_starts).
  ImageFunction as_analyzed(uint32_t start) const;
  // Drops the function at start.
  void erase(uint32_t start) { known.erase(start); }
  // A start of this source yields to a function found later whose code
  // runs there: the gap scan's, and a tail jump's (which a piece of another
  // routine's body may have made).
  static bool yields(FunctionSource source);
  // The starts that yield, ascending.
  std::vector<uint32_t> yielding_starts() const;
  // What decoding would take of a function at start, were it added now.
  ImageFunction as_candidate(uint32_t start) const;

  // The name a function has so far; symbols holds the image's functions.
  static Name &name_of(Entry &entry, std::vector<ImageFunction> &symbols);

  // Every function, ascending; symbols' names and aliases are moved out of
  // symbols (the image's functions). Unnamed ones are `sub_` and the start.
  std::vector<ImageFunction> finish(std::vector<ImageFunction> &symbols);

 private:
  // Every entry, ascending by start.
  std::vector<Entry *> entries_in_order();

  const Image &image;
  std::map<uint32_t, Entry> known;
};

// `sub_` and the start in 8 lowercase hex digits.
std::string unnamed_function(uint32_t start);

}  // namespace sim
