#include "flow_blocks.hpp"

#include <algorithm>

namespace sim {

namespace {

bool by_address(const code_item &a, const code_item &b) { return a.address < b.address; }

// The lists build_flow works with, kept by each thread from one flow to the
// next: a survey builds a hundred thousand flows, most of them small.
struct flow_scratch {
  std::vector<int> block_of_item;  // the own block an item starts, -1 for none
  std::vector<uint32_t> starts;    // of the own blocks
  std::vector<uint32_t> outside;   // successors that leave the function, sorted
  // By offset into the function, a bit per byte: where items start, where
  // leaders are. All clear between flows.
  std::vector<uint64_t> item_bits, leader_bits;
  std::vector<uint32_t> item_at_offset;  // read only where item_bits is set
  std::vector<code_item> ordered;
  bool busy = false;
};

// Functions up to this extent are ordered through bitmaps of their offsets
// (linear in their items and bytes); larger ones are sorted.
constexpr uint32_t max_mapped_extent = 1u << 21;

bool bit(const std::vector<uint64_t> &bits, uint32_t offset) {
  return bits[offset / 64] >> (offset % 64) & 1;
}

// Orders items by address, each inside the function and at an address of
// its own, through the bitmap of their offsets, and marks in block_of_item
// those that a leader starts (with -2; -1 for the others). False when an
// item lies outside the function or shares its address with another: the
// lists are then as they were, and the bitmaps clear.
bool order_by_offsets(std::vector<code_item> &items, const std::vector<uint32_t> &leaders,
                      const ImageFunction &function, flow_scratch &scratch) {
  const uint32_t extent = function.end - function.start;
  const size_t words = (size_t(extent) + 63) / 64;
  if (scratch.item_bits.size() < words) {
    scratch.item_bits.resize(words);
    scratch.leader_bits.resize(words);
  }
  if (scratch.item_at_offset.size() < extent)
    scratch.item_at_offset.resize(extent);
  auto clear = [&] {
    std::fill(scratch.item_bits.begin(), scratch.item_bits.begin() + words, 0);
    std::fill(scratch.leader_bits.begin(), scratch.leader_bits.begin() + words, 0);
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t offset = items[i].address - function.start;
    if (offset >= extent || bit(scratch.item_bits, offset)) {
      clear();
      return false;
    }
    scratch.item_bits[offset / 64] |= uint64_t(1) << (offset % 64);
    scratch.item_at_offset[offset] = static_cast<uint32_t>(i);
  }
  // Leaders outside the function start no block: no item is there.
  for (const uint32_t leader : leaders)
    if (const uint32_t offset = leader - function.start; offset < extent)
      scratch.leader_bits[offset / 64] |= uint64_t(1) << (offset % 64);
  std::vector<code_item> &ordered = scratch.ordered;
  ordered.clear();
  scratch.block_of_item.clear();
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = scratch.item_bits[w]; bits != 0; bits &= bits - 1) {
      const uint32_t offset = static_cast<uint32_t>(w * 64) + __builtin_ctzll(bits);
      ordered.push_back(items[scratch.item_at_offset[offset]]);
      scratch.block_of_item.push_back(bit(scratch.leader_bits, offset) ? -2 : -1);
    }
    scratch.item_bits[w] = scratch.leader_bits[w] = 0;
  }
  std::copy(ordered.begin(), ordered.end(), items.begin());
  return true;
}

// The thread's scratch lists while one build_flow uses them; fresh ones
// for a build inside another (decoded_length may build a flow of its own).
// Lists grown past a few MiB by a huge function are given back rather than
// kept.
class scratch_lease {
 public:
  scratch_lease() {
    static thread_local flow_scratch kept;
    lists = kept.busy ? &own : &kept;
    lists->busy = true;
  }
  ~scratch_lease() {
    constexpr size_t kept_offsets = 1u << 20;
    if (lists->item_at_offset.size() > kept_offsets ||
        lists->ordered.capacity() > kept_offsets / 16)
      *lists = flow_scratch{};
    lists->busy = false;
  }
  scratch_lease(const scratch_lease &) = delete;
  scratch_lease &operator=(const scratch_lease &) = delete;
  flow_scratch &operator*() const { return *lists; }

 private:
  flow_scratch own;
  flow_scratch *lists;
};

}  // namespace

FunctionFlow build_flow(std::vector<code_item> &items, const std::vector<uint32_t> &targets,
                        std::vector<uint32_t> &leaders, const ImageFunction &function,
                        bool no_external_blocks,
                        const std::function<uint32_t(uint32_t)> &decoded_length) {
  FunctionFlow flow;
  if (items.empty() || items.front().address != function.start)
    return flow;  // the entry itself does not decode: an empty flow

  const scratch_lease lease;
  flow_scratch &scratch = *lease;
  std::vector<int> &block_of_item = scratch.block_of_item;
  std::vector<uint32_t> &starts = scratch.starts;
  std::vector<uint32_t> &outside = scratch.outside;
  starts.clear();
  outside.clear();

  // Block 0 is the entry, the lowest address of the function: the decoded
  // leaders in ascending order number the own blocks.
  if (function.end - function.start <= max_mapped_extent &&
      order_by_offsets(items, leaders, function, scratch)) {
    for (size_t i = 0; i < items.size(); ++i)
      if (block_of_item[i] == -2) {
        block_of_item[i] = static_cast<int>(starts.size());
        starts.push_back(items[i].address);
      }
  } else {
    std::sort(items.begin(), items.end(), by_address);
    std::sort(leaders.begin(), leaders.end());
    leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());
    block_of_item.assign(items.size(), -1);
    // Both lists are sorted.
    for (size_t i = 0, l = 0; i < items.size() && l < leaders.size();) {
      if (items[i].address < leaders[l]) {
        ++i;
      } else {
        if (items[i].address == leaders[l]) {
          block_of_item[i] = static_cast<int>(starts.size());
          starts.push_back(leaders[l]);
        }
        ++l;
      }
    }
  }
  auto item_at = [&](uint32_t ea) -> size_t {
    auto found = std::lower_bound(items.begin(), items.end(), ea,
                                  [](const code_item &i, uint32_t a) { return i.address < a; });
    return found != items.end() && found->address == ea ? found - items.begin() : items.size();
  };
  // The item at ea, looked for first right after `near`: where a block falls
  // through to.
  auto item_after = [&](size_t near, uint32_t ea) -> size_t {
    return near + 1 < items.size() && items[near + 1].address == ea ? near + 1 : item_at(ea);
  };
  auto own_block = [&](uint32_t ea) -> int {
    auto found = std::lower_bound(starts.begin(), starts.end(), ea);
    return found != starts.end() && *found == ea ? static_cast<int>(found - starts.begin()) : -1;
  };
  // A successor that leaves the function, until those are all known and
  // numbered by address after the own blocks.
  constexpr int unnumbered = -1;

  flow.own_block_count = static_cast<int>(starts.size());
  flow.blocks.resize(starts.size());
  bool any_outside = false;
  for (size_t first = 0, b = 0; first < items.size(); ++first) {
    if (block_of_item[first] < 0)
      continue;
    size_t last = first;
    while (items[last].kind == flow_kind::next) {
      // The next instruction is usually the next item; a jump into the middle
      // of an instruction leaves another decoding in between.
      const size_t next = item_after(last, items[last].end());
      if (next == items.size() || block_of_item[next] >= 0)
        break;
      last = next;
    }
    const code_item &item = items[last];
    FlowBlock &block = flow.blocks[b++];
    block.start = items[first].address;
    block.end = item.end();
    const bool falls_through = item.kind == flow_kind::next || item.kind == flow_kind::branch;
    const bool has_targets = item.kind != flow_kind::next && item.kind != flow_kind::stop;
    const uint32_t target_count = has_targets ? item.target_count : 0;
    block.successors.reserve(size_t(falls_through) + target_count);
    // Keep only what lands on an own block or leaves the function.
    auto add = [&](uint32_t ea, int own) {
      if (own >= 0) {
        block.successors.push_back(own);
      } else if (!function.contains(ea) && !no_external_blocks) {
        block.successors.push_back(unnumbered);
        outside.push_back(ea);
        any_outside = true;
      }
    };
    if (falls_through) {
      const size_t next = item_after(last, item.end());
      add(item.end(), next < items.size() ? block_of_item[next] : -1);
    }
    for (uint32_t t = item.first_target; t < item.first_target + target_count; ++t)
      add(targets[t], own_block(targets[t]));
  }

  if (any_outside) {
    // The outside successors in the order met, then numbered by address.
    std::vector<uint32_t> met = outside;
    std::sort(outside.begin(), outside.end());
    outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
    size_t m = 0;
    for (int b = 0; b < flow.own_block_count; ++b)
      for (int &s : flow.blocks[b].successors)
        if (s == unnumbered)
          s = flow.own_block_count +
              static_cast<int>(std::lower_bound(outside.begin(), outside.end(), met[m++]) -
                               outside.begin());
    for (uint32_t ea : outside) {
      const uint32_t length = decoded_length(ea);
      const uint32_t end = length ? ea + length : ea == 0xFFFFFFFFu ? ea : ea + 1;
      flow.blocks.push_back({ea, end, {}});
    }
  }

  // Made in place: an instruction with its empty text is some 70 bytes.
  flow.instructions.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    flow.instructions[i].address = items[i].address;
    flow.instructions[i].length = items[i].length;
    if (items[i].unresolved)
      flow.unresolved_jumps.push_back(items[i].address);
  }
  return flow;
}

}  // namespace sim
