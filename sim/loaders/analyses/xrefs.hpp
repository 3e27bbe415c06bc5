// Who refers to an address: the calls and jumps that reach it and the
// instructions that read it, gathered once for a whole image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

class ReferencePass;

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
  // of a few functions need, without sorting the image's all.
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
  friend class ReferencePass;

  std::vector<uint32_t> targets_;         // ascending
  std::vector<std::vector<Xref>> lists_;  // the references to each target
  size_t references_ = 0;
};

// The decoding pass of CrossReferences::build, its references gathered but
// not yet sorted: what a command starts before it knows which it needs.
class ReferencePass {
 public:
  // With stop, the pass ends early once *stop is true, its references then
  // incomplete: for a command that no longer needs them. At most `threads`
  // threads (0: available_threads()). With only_to, a pass for kept(only_to)
  // alone: functions whose bytes can refer to no address in those ranges are
  // not decoded, and kept(only_to) finds all the same.
  static ReferencePass run(const Image &image, const std::atomic<bool> *stop = nullptr,
                           unsigned threads = 0,
                           const std::vector<std::pair<uint32_t, uint32_t>> *only_to = nullptr);

  // The cross references of them all, or of those to addresses in [start,
  // end) of some range of only_to (any order, overlaps allowed), as
  // CrossReferences::build makes them. Each empties the pass.
  CrossReferences all();
  CrossReferences kept(std::vector<std::pair<uint32_t, uint32_t>> only_to);

  // How many functions the pass decoded.
  size_t decoded() const { return decoded_; }

  struct Reference {
    uint32_t to;
    Xref xref;
  };

 private:
  // Sorted, each once, into lists by target.
  CrossReferences sorted(std::vector<Reference> all);

  unsigned threads_ = 1;
  size_t decoded_ = 0;
  std::vector<std::vector<Reference>> found_;  // by the thread that found them
};

}  // namespace sim
