// Who refers to an address: the calls and jumps that reach it and the
// instructions that read it, gathered once for a whole image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "instruction_set.hpp"

namespace sim {

struct Xref {
  uint32_t from;  // the referring instruction
  using Kind = CodeReference::Kind;
  Kind kind;

  bool operator==(const Xref &o) const { return from == o.from && kind == o.kind; }
};

class CrossReferences {
 public:
  // One decoding pass over the instructions of every function's flow (on
  // several threads): a direct call is a call of its target; a direct jump or
  // conditional jump, and a jump through a recognised jump table to each of
  // its targets, is a jump; a RIP-relative or absolute memory operand (a
  // `lea` of one included, and `call [slot]` of the slot) is a read of its
  // address. Code that no function's flow reaches refers to nothing.
  static CrossReferences build(const Image &image);
  // The same pass, keeping only the references to addresses in [start, end)
  // of some range of only_to (any order, overlaps allowed): what the listings
  // of a few functions need, without gathering and sorting the image's all.
  static CrossReferences build(const Image &image,
                               std::vector<std::pair<uint32_t, uint32_t>> only_to);

  // The references to ea, ascending by `from`, one per instruction and kind;
  // empty when there are none.
  const std::vector<Xref> &to(uint32_t ea) const;

  // "main+0x2c, nested+0x40, ... (+5 more)": the first `shown` references to
  // ea by address_name, then the count of the rest; empty when there are none.
  std::string text(const Image &image, uint32_t ea, size_t shown = 4) const;

  // Addresses referred to, and references in all.
  size_t target_count() const { return targets_.size(); }
  size_t reference_count() const { return references_; }

 private:
  // Keeps a reference to `to` when keep(to); keep null: every one.
  static CrossReferences build_kept(const Image &image,
                                    const std::function<bool(uint32_t to)> &keep);

  std::vector<uint32_t> targets_;         // ascending
  std::vector<std::vector<Xref>> lists_;  // the references to each target
  size_t references_ = 0;
};

}  // namespace sim
