#include "flow_store.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace sim {

namespace {

// The compact form of one kept flow, every number a little-endian base-128
// varint (signed ones zigzagged), in this order:
//   the extent: end - start; the entries' count, each as a step from the one
//     before (the first from start);
//   the questions' count, each one number: its address as a step from the
//     one before, zigzagged, shifted left by two over its kind and answer;
//   returns; the own blocks' count; the outside blocks' count; the
//     instructions' count;
//   each instruction: a byte, its length with the top bit set when it does
//     not start where the one before ends (the first: at start), then the
//     gap;
//   each own block: a byte of what most blocks need (whether it starts right
//     after the block before; its instructions less one, up to 15; its
//     successors' count, up to 3), then where it starts as a step when not
//     right after, the rest of both counts where they did not fit, and each
//     successor as a step from the block's own number;
//   each outside block: its start as a step from the one before, its size;
//   unresolved_jumps, jumps_into_instructions, tail_calls: a count and the
//     addresses as steps.
uint64_t zigzag(int64_t value) {
  return value < 0 ? ~(static_cast<uint64_t>(value) << 1) : static_cast<uint64_t>(value) << 1;
}
int64_t unzigzag(uint64_t z) {
  return (z & 1) ? static_cast<int64_t>(~(z >> 1)) : static_cast<int64_t>(z >> 1);
}

class writer {
 public:
  void number(uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  void step(int64_t value) { number(zigzag(value)); }
  void byte(uint8_t value) { out.push_back(value); }
  // A count, then each address as a step from the one before, the first from `from`.
  void addresses(const std::vector<uint32_t> &list, uint32_t from) {
    number(list.size());
    for (uint32_t ea : list) {
      step(int64_t(ea) - from);
      from = ea;
    }
  }
  std::vector<uint8_t> out;
};

class reader {
 public:
  explicit reader(const uint8_t *at) : at(at) {}
  uint64_t number() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *at++;
      value |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80)
        return value;
    }
  }
  int64_t step() { return unzigzag(number()); }
  uint8_t byte() { return *at++; }
  uint32_t address_after(uint32_t from) { return static_cast<uint32_t>(from + step()); }
  void addresses(std::vector<uint32_t> &list, uint32_t from) {
    list.resize(number());
    for (uint32_t &ea : list)
      from = ea = address_after(from);
  }
  const uint8_t *at;
};

// The instruction that starts at ea, into instructions (ascending); npos when
// none does. Most often the one at `hint`: a block starts after the last.
constexpr size_t npos = SIZE_MAX;
size_t instruction_at(const std::vector<Instruction> &instructions, uint32_t ea, size_t hint) {
  if (hint < instructions.size() && instructions[hint].address == ea)
    return hint;
  auto found = std::lower_bound(instructions.begin(), instructions.end(), ea,
                                [](const Instruction &i, uint32_t a) { return i.address < a; });
  return found != instructions.end() && found->address == ea
             ? static_cast<size_t>(found - instructions.begin())
             : npos;
}
// The instruction that ends at ea, as instruction_at; most often one of the
// few from `from` on (a block's own).
size_t instruction_ending(const std::vector<Instruction> &instructions, uint32_t ea, size_t from) {
  constexpr size_t nearby = 64;
  for (size_t k = from; k < instructions.size() && k - from < nearby; ++k) {
    if (instructions[k].end() == ea)
      return k;
    if (instructions[k].end() > ea)
      break;
  }
  auto found = std::lower_bound(instructions.begin(), instructions.end(), ea,
                                [](const Instruction &i, uint32_t a) { return i.address < a; });
  if (found == instructions.begin())
    return npos;
  --found;
  return found->end() == ea ? static_cast<size_t>(found - instructions.begin()) : npos;
}

// Appends the compact form of `flow` (see writer) to w; false when the flow
// does not fit it: instructions that do not ascend without overlap, an own
// block that does not start and end at instruction bounds.
bool encode(const ImageFunction &function, const FunctionFlow &flow,
            const std::vector<AskedQuestion> &asked, writer &w) {
  w.number(function.end - function.start);
  w.addresses(function.entries, function.start);
  w.number(asked.size());
  uint32_t from = function.start;
  static_assert(flow_question_count <= 2, "a question's kind is one bit of its number");
  for (const AskedQuestion &q : asked) {
    w.number(zigzag(int64_t(q.address) - from) << 2 | static_cast<unsigned>(q.kind) << 1 |
             (q.answer ? 1 : 0));
    from = q.address;
  }
  const size_t own = static_cast<size_t>(flow.own_block_count);
  if (own > flow.blocks.size())
    return false;
  w.byte(flow.returns ? 1 : 0);
  w.number(own);
  w.number(flow.blocks.size() - own);
  w.number(flow.instructions.size());
  uint64_t end = function.start;
  for (const Instruction &i : flow.instructions) {
    if (i.length == 0 || i.length >= 0x80 || i.address < end || !i.text.empty() ||
        !i.names.empty())
      return false;
    const bool gap = i.address != end;
    w.byte(static_cast<uint8_t>(i.length | (gap ? 0x80 : 0)));
    if (gap)
      w.number(i.address - end);
    end = uint64_t(i.address) + i.length;
  }
  size_t next_first = 0;
  for (size_t b = 0; b < own; ++b) {
    const FlowBlock &block = flow.blocks[b];
    const size_t first = instruction_at(flow.instructions, block.start, next_first);
    const size_t last =
        first == npos ? npos : instruction_ending(flow.instructions, block.end, first);
    if (first == npos || last == npos || last < first)
      return false;
    const bool after = first == next_first;
    const size_t more = last - first, successors = block.successors.size();
    w.byte(static_cast<uint8_t>((after ? 1 : 0) | std::min<size_t>(successors, 3) << 1 |
                                std::min<size_t>(more, 15) << 3));
    if (!after)
      w.step(int64_t(first) - int64_t(next_first));
    if (more >= 15)
      w.number(more - 15);
    if (successors >= 3)
      w.number(successors - 3);
    next_first = last + 1;
    for (int s : block.successors) {
      if (s < 0 || static_cast<size_t>(s) >= flow.blocks.size())
        return false;
      w.step(int64_t(s) - int64_t(b));
    }
  }
  from = function.start;
  for (size_t b = own; b < flow.blocks.size(); ++b) {
    const FlowBlock &block = flow.blocks[b];
    if (!block.successors.empty() || block.end < block.start)
      return false;
    w.step(int64_t(block.start) - from);
    w.number(block.end - block.start);
    from = block.start;
  }
  w.addresses(flow.unresolved_jumps, function.start);
  w.addresses(flow.jumps_into_instructions, function.start);
  w.addresses(flow.tail_calls, function.start);
  return true;
}

// Reads the extent at r; true when it is `function`'s.
bool same_extent(reader &r, const ImageFunction &function) {
  if (r.number() != function.end - function.start)
    return false;
  const uint64_t entries = r.number();
  if (entries != function.entries.size())
    return false;
  uint32_t from = function.start;
  for (const uint32_t entry : function.entries) {
    from = r.address_after(from);
    if (from != entry)
      return false;
  }
  return true;
}

// Reads the questions at r; true when the image answers each as it was answered.
bool same_answers(reader &r, const Image &image, uint32_t start) {
  const uint64_t count = r.number();
  uint32_t from = start;
  for (uint64_t q = 0; q < count; ++q) {
    const uint64_t asked = r.number();
    from = static_cast<uint32_t>(from + unzigzag(asked >> 2));
    if (answer_now(image, static_cast<FlowQuestion>(asked >> 1 & 1), from) != ((asked & 1) != 0))
      return false;
  }
  return true;
}

// Reads the flow at r, the rest of encode's form after the questions.
void decode(reader &r, uint32_t start, bool no_external_blocks, FunctionFlow &flow) {
  flow = FunctionFlow();
  flow.returns = r.byte() != 0;
  const size_t own = r.number();
  const size_t outside = r.number();
  flow.own_block_count = static_cast<int>(own);
  flow.instructions.resize(r.number());
  uint32_t end = start;
  for (Instruction &i : flow.instructions) {
    const uint8_t length = r.byte();
    i.address = end;
    if (length & 0x80)
      i.address += static_cast<uint32_t>(r.number());
    i.length = length & 0x7F;
    end = i.end();
  }
  flow.blocks.resize(no_external_blocks ? own : own + outside);
  size_t next_first = 0;
  for (size_t b = 0; b < own; ++b) {
    FlowBlock &block = flow.blocks[b];
    const uint8_t head = r.byte();
    const size_t first =
        (head & 1) ? next_first : static_cast<size_t>(int64_t(next_first) + r.step());
    size_t more = head >> 3;
    if (more == 15)
      more += r.number();
    size_t successors = head >> 1 & 3;
    if (successors == 3)
      successors += r.number();
    const size_t last = first + more;
    next_first = last + 1;
    block.start = flow.instructions[first].address;
    block.end = flow.instructions[last].end();
    block.successors.reserve(successors);
    for (size_t s = 0; s < successors; ++s) {
      const int successor = static_cast<int>(int64_t(b) + r.step());
      if (!no_external_blocks || successor < flow.own_block_count)
        block.successors.push_back(successor);
    }
  }
  uint32_t from = start;
  for (size_t b = 0; b < outside; ++b) {
    from = r.address_after(from);
    const uint32_t size = static_cast<uint32_t>(r.number());
    if (!no_external_blocks)
      flow.blocks[own + b] = {from, from + size, {}};
  }
  r.addresses(flow.unresolved_jumps, start);
  r.addresses(flow.jumps_into_instructions, start);
  r.addresses(flow.tail_calls, start);
}

size_t shard_of(uint32_t start, size_t count) { return (start * 0x9E3779B1u >> 20) % count; }

}  // namespace

void FlowStore::keep(const ImageFunction &function, const FunctionFlow &flow,
                     std::vector<AskedQuestion> asked) {
  assert(!frozen_ && "a flow kept once the store is read-only");
  if (ignored_kinds_ != 0)
    asked.erase(std::remove_if(asked.begin(), asked.end(),
                               [&](const AskedQuestion &q) {
                                 return (ignored_kinds_ >> static_cast<unsigned>(q.kind)) & 1;
                               }),
                asked.end());
  // Encoded outside the lock, into the thread's own scratch.
  thread_local writer w;
  w.out.clear();
  const bool fits = encode(function, flow, asked, w);
  shard &s = shards_[shard_of(function.start, shards_.size())];
  std::lock_guard<std::mutex> lock(s.lock);
  s.where.insert(function.start, static_cast<uint32_t>(s.places.size()));
  const uint32_t at = *s.where.find(function.start);
  if (at == s.places.size())
    s.places.push_back({function.start, 0, 0});
  place &kept = s.places[at];
  kept.offset = static_cast<uint32_t>(s.bytes.size());
  kept.size = fits ? static_cast<uint32_t>(w.out.size()) : 0;
  if (fits)
    s.bytes.insert(s.bytes.end(), w.out.begin(), w.out.end());
  assert(s.bytes.size() <= UINT32_MAX && "a shard of kept flows past 4 GiB");
}

void FlowStore::freeze(const std::vector<ImageFunction> &functions, const job_runner &run) {
  assert(!frozen_ && "a store frozen twice");
  // The flows that the functions take, found in spans of functions: each
  // function's own slot, so that the spans write nothing in common.
  constexpr size_t functions_per_job = 4096;
  std::vector<const place *> taken(functions.size(), nullptr);
  run((functions.size() + functions_per_job - 1) / functions_per_job, [&](size_t job) {
    const size_t to = std::min(functions.size(), (job + 1) * functions_per_job);
    for (size_t i = job * functions_per_job; i < to; ++i) {
      const shard &s = shards_[shard_of(functions[i].start, shards_.size())];
      const place *kept = s.find(functions[i].start);
      if (!kept)
        continue;
      reader r(s.bytes.data() + kept->offset);
      if (same_extent(r, functions[i]))
        taken[i] = kept;
    }
  });
  struct source {
    const uint8_t *from;
    uint32_t size;
  };
  std::vector<source> sources;
  sources.reserve(functions.size());
  starts_.reserve(functions.size());
  offsets_.reserve(functions.size() + 1);
  size_t total = 0;
  for (size_t i = 0; i < functions.size(); ++i) {
    if (!taken[i])
      continue;
    const shard &s = shards_[shard_of(functions[i].start, shards_.size())];
    sources.push_back({s.bytes.data() + taken[i]->offset, taken[i]->size});
    starts_.push_back(taken[i]->start);
    offsets_.push_back(static_cast<uint32_t>(total));
    total += taken[i]->size;
    assert(total <= UINT32_MAX && "kept flows past 4 GiB");
  }
  offsets_.push_back(static_cast<uint32_t>(total));
  // Left unfilled by the allocation: the copying threads touch its pages
  // first, each its own share, rather than one thread zeroing them all.
  bytes_.reset(new uint8_t[total]);
  bytes_size_ = total;
  constexpr size_t flows_per_job = 2048;
  run((sources.size() + flows_per_job - 1) / flows_per_job, [&](size_t job) {
    const size_t to = std::min(sources.size(), (job + 1) * flows_per_job);
    for (size_t i = job * flows_per_job; i < to; ++i)
      std::memcpy(bytes_.get() + offsets_[i], sources[i].from, sources[i].size);
  });
  // Each shard's memory is given back on its own: several threads unmap
  // and free at once what one alone spent as long on as on all the rest.
  run(shards_.size(), [&](size_t k) {
    shard &s = shards_[k];
    std::vector<uint8_t>().swap(s.bytes);
    std::vector<place>().swap(s.places);
    s.where = address_index{0};
  });
  std::vector<shard>().swap(shards_);
  frozen_ = true;
}

bool FlowStore::take(const Image &image, const ImageFunction &function, bool no_external_blocks,
                     FunctionFlow &flow) const {
  if (!frozen_) {
    const shard &s = shards_[shard_of(function.start, shards_.size())];
    std::lock_guard<std::mutex> lock(s.lock);
    const place *kept = s.find(function.start);
    if (!kept)
      return false;
    reader r(s.bytes.data() + kept->offset);
    if (!same_extent(r, function) || !same_answers(r, image, function.start))
      return false;
    decode(r, function.start, no_external_blocks, flow);
    return true;
  }
  auto found = std::lower_bound(starts_.begin(), starts_.end(), function.start);
  if (found == starts_.end() || *found != function.start)
    return false;
  reader r(bytes_.get() + offsets_[static_cast<size_t>(found - starts_.begin())]);
  if (!same_extent(r, function) || !same_answers(r, image, function.start))
    return false;
  decode(r, function.start, no_external_blocks, flow);
  return true;
}

}  // namespace sim
