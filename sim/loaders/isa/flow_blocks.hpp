#pragma once
// Private to sim/loaders: what every instruction set's flow builder shares,
// the record of a descent through a function and the blocks made of it.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "instruction_set.hpp"

namespace sim {

// How an instruction passes control on: to the next one; to the next one or
// its targets (a conditional branch); to its targets alone (a direct jump, or
// an indirect one of known targets: `indirect`); nowhere (a return, a trap).
enum class flow_kind : uint8_t { next, branch, jump, indirect, stop };

struct code_item {
  uint32_t address;
  uint8_t length;
  flow_kind kind;
  bool unresolved;        // an indirect jump whose targets are not known
  uint32_t first_target;  // branch and jump: one target; indirect: the table's
  uint32_t target_count;
  // Control may leave for the caller here: a return, a tail jump through
  // an import's slot to a routine that returns, or a tail call.
  bool leaves = false;
  bool tail_call = false;  // an indirect jump taken for a tail call

  uint32_t end() const { return address + length; }
};


// A set of addresses with a number for each, open addressing: the descent
// asks it once per instruction.
class address_index {
 public:
  // Sized for about `expected` addresses, so that few functions need to grow.
  explicit address_index(size_t expected) { reset(expected); }

  // Empty again, sized as by the constructor; the slots' memory is reused.
  void reset(size_t expected) {
    size_t size = 64;
    while (size < 2 * expected && size < (1u << 16))
      size *= 2;
    slots.assign(size, slot{});
    count = 0;
  }

  const uint32_t *find(uint32_t ea) const {
    for (size_t i = slot_of(ea);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i].value == unused)
        return nullptr;
      if (slots[i].ea == ea)
        return &slots[i].value;
    }
  }
  // Keeps the first number given for ea; any number but UINT32_MAX.
  void insert(uint32_t ea, uint32_t value) {
    assert(value != unused && "a number the index keeps for its free slots");
    if (2 * (count + 1) > slots.size())
      grow();
    size_t i = slot_of(ea);
    while (slots[i].value != unused) {
      if (slots[i].ea == ea)
        return;
      i = (i + 1) & (slots.size() - 1);
    }
    slots[i] = {ea, value};
    ++count;
  }

 private:
  // A free slot's number: slots are eight bytes, no flag beside them.
  static constexpr uint32_t unused = UINT32_MAX;
  struct slot {
    uint32_t ea = 0;
    uint32_t value = unused;
  };
  size_t slot_of(uint32_t ea) const { return (ea * 0x9E3779B1u >> 7) & (slots.size() - 1); }
  void grow() {
    std::vector<slot> old(slots.size() * 2);
    old.swap(slots);
    count = 0;
    for (const slot &s : old)
      if (s.value != unused)
        insert(s.ea, s.value);
  }

  std::vector<slot> slots;
  size_t count = 0;
};

// The flow of `function` (see FunctionFlow) from what a descent decoded:
// `items` each instruction once, `targets` their branch and table targets
// (each item's at [first_target, first_target + target_count)), `leaders` the
// addresses that start a block (the entry, every target in the function,
// every fall-through of a conditional branch; they may repeat). Leaves items
// sorted by address; may reorder leaders. decoded_length(ea) is the length of the instruction at an
// address outside the function, 0 when none decodes there. An empty flow when
// the entry itself did not decode.
FunctionFlow build_flow(std::vector<code_item> &items, const std::vector<uint32_t> &targets,
                        std::vector<uint32_t> &leaders, const ImageFunction &function,
                        bool no_external_blocks,
                        const std::function<uint32_t(uint32_t)> &decoded_length);

}  // namespace sim
