#include "flow_blocks.hpp"

#include <algorithm>

namespace sim {

FunctionFlow build_flow(std::vector<code_item> &items, const std::vector<uint32_t> &targets,
                        std::vector<uint32_t> &leaders, const ImageFunction &function,
                        bool no_external_blocks,
                        const std::function<uint32_t(uint32_t)> &decoded_length) {
  FunctionFlow flow;
  if (items.empty() || items.front().address != function.start)
    return flow;  // the entry itself does not decode: an empty flow

  std::sort(items.begin(), items.end(),
            [](const code_item &a, const code_item &b) { return a.address < b.address; });
  std::sort(leaders.begin(), leaders.end());
  leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());

  // Block 0 is the entry, the lowest address of the function: the decoded
  // leaders in ascending order number the own blocks. Both lists are sorted.
  std::vector<size_t> first_items;  // of each own block, into items
  std::vector<uint32_t> starts;
  for (size_t i = 0, l = 0; i < items.size() && l < leaders.size();) {
    if (items[i].address < leaders[l]) {
      ++i;
    } else {
      if (items[i].address == leaders[l]) {
        first_items.push_back(i);
        starts.push_back(leaders[l]);
      }
      ++l;
    }
  }
  auto own_block = [&](uint32_t ea) -> int {
    auto found = std::lower_bound(starts.begin(), starts.end(), ea);
    return found != starts.end() && *found == ea ? static_cast<int>(found - starts.begin()) : -1;
  };
  auto item_at = [&](uint32_t ea) -> size_t {
    auto found = std::lower_bound(items.begin(), items.end(), ea,
                                  [](const code_item &i, uint32_t a) { return i.address < a; });
    return found != items.end() && found->address == ea ? found - items.begin() : items.size();
  };

  flow.own_block_count = static_cast<int>(starts.size());
  flow.blocks.resize(starts.size());
  // Successors are first kept as addresses, those of block b at
  // [successor_starts[b], successor_starts[b + 1]); outside ones are numbered
  // once the own blocks are all known.
  std::vector<uint32_t> successor_addresses;
  std::vector<size_t> successor_starts{0};
  std::vector<uint32_t> outside;
  for (size_t b = 0; b < starts.size(); ++b) {
    size_t last = first_items[b];
    size_t next_leader =
        std::upper_bound(leaders.begin(), leaders.end(), starts[b]) - leaders.begin();
    while (items[last].kind == flow_kind::next) {
      const uint32_t end = items[last].end();
      while (next_leader < leaders.size() && leaders[next_leader] < end)
        ++next_leader;
      if (next_leader < leaders.size() && leaders[next_leader] == end)
        break;
      // The next instruction is usually the next item; a jump into the middle
      // of an instruction leaves another decoding in between.
      const size_t next =
          last + 1 < items.size() && items[last + 1].address == end ? last + 1 : item_at(end);
      if (next == items.size())
        break;
      last = next;
    }
    const code_item &item = items[last];
    flow.blocks[b].start = starts[b];
    flow.blocks[b].end = item.end();
    const size_t from = successor_addresses.size();
    if (item.kind == flow_kind::next || item.kind == flow_kind::branch)
      successor_addresses.push_back(item.end());
    if (item.kind != flow_kind::next && item.kind != flow_kind::stop)
      successor_addresses.insert(successor_addresses.end(),
                                 targets.begin() + item.first_target,
                                 targets.begin() + item.first_target + item.target_count);
    // Keep only what lands on an own block or leaves the function.
    successor_addresses.erase(
        std::remove_if(successor_addresses.begin() + from, successor_addresses.end(),
                       [&](uint32_t ea) {
                         if (own_block(ea) >= 0)
                           return false;
                         return function.contains(ea) || no_external_blocks;
                       }),
        successor_addresses.end());
    for (size_t s = from; s < successor_addresses.size(); ++s)
      if (!function.contains(successor_addresses[s]))
        outside.push_back(successor_addresses[s]);
    successor_starts.push_back(successor_addresses.size());
  }
  std::sort(outside.begin(), outside.end());
  outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
  for (uint32_t ea : outside) {
    const uint32_t length = decoded_length(ea);
    const uint32_t end = length ? ea + length : ea == 0xFFFFFFFFu ? ea : ea + 1;
    flow.blocks.push_back({ea, end, {}});
  }
  for (size_t b = 0; b < starts.size(); ++b) {
    std::vector<int> &successors = flow.blocks[b].successors;
    successors.reserve(successor_starts[b + 1] - successor_starts[b]);
    for (size_t s = successor_starts[b]; s < successor_starts[b + 1]; ++s) {
      const uint32_t ea = successor_addresses[s];
      const int own = own_block(ea);
      successors.push_back(
          own >= 0 ? own
                   : flow.own_block_count +
                         static_cast<int>(std::lower_bound(outside.begin(), outside.end(), ea) -
                                          outside.begin()));
    }
  }

  flow.instructions.reserve(items.size());
  for (const code_item &item : items) {
    flow.instructions.push_back({item.address, item.length, {}, {}});
    if (item.unresolved)
      flow.unresolved_jumps.push_back(item.address);
  }
  return flow;
}

}  // namespace sim
