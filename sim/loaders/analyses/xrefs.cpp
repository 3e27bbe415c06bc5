#include "xrefs.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <tuple>

#include "instruction_set.hpp"
#include "worker_threads.hpp"

namespace sim {

namespace {

using reference = ReferencePass::Reference;

// By target, then by the referring instruction and kind.
bool before(const reference &a, const reference &b) {
  return std::tie(a.to, a.xref.from, a.xref.kind) < std::tie(b.to, b.xref.from, b.xref.kind);
}

void function_references(const Image &image, const InstructionSet &set,
                         const ImageFunction &function, std::vector<reference> &out) {
  const FunctionFlow flow = analyze_function(image, function, true);
  std::vector<uint32_t> indirect_jumps;  // ascending, as the instructions are
  std::vector<CodeReference> found;
  set.references(image, flow, found, indirect_jumps);
  for (const CodeReference &ref : found)
    out.push_back({ref.to, {ref.from, ref.kind}});
  if (indirect_jumps.empty())
    return;
  // Jump tables: the successors of a block that ends in an indirect jump.
  for (int b = 0; b < flow.own_block_count; ++b) {
    const FlowBlock &block = flow.blocks[static_cast<size_t>(b)];
    if (block.successors.empty())
      continue;
    auto last = std::upper_bound(flow.instructions.begin(), flow.instructions.end(), block.end - 1,
                                 [](uint32_t ea, const Instruction &i) { return ea < i.address; });
    if (last == flow.instructions.begin())
      continue;
    const uint32_t jump = std::prev(last)->address;
    if (!std::binary_search(indirect_jumps.begin(), indirect_jumps.end(), jump))
      continue;
    for (int s : block.successors)
      if (s >= 0 && static_cast<size_t>(s) < flow.blocks.size())
        out.push_back({flow.blocks[static_cast<size_t>(s)].start, {jump, Xref::Kind::jump}});
  }
}

using ranges_t = std::vector<std::pair<uint32_t, uint32_t>>;

// As ascending disjoint ranges, none empty, so that one search tells.
ranges_t merged(ranges_t ranges) {
  std::sort(ranges.begin(), ranges.end());
  ranges_t out;
  for (const auto &[start, end] : ranges) {
    if (start >= end)
      continue;
    if (!out.empty() && start <= out.back().second)
      out.back().second = std::max(out.back().second, end);
    else
      out.emplace_back(start, end);
  }
  return out;
}

// ranges as merged gives them.
bool in_ranges(const ranges_t &ranges, uint32_t ea) {
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), ea,
      [](uint32_t a, const std::pair<uint32_t, uint32_t> &range) { return a < range.first; });
  return after != ranges.begin() && ea < std::prev(after)->second;
}

// Which functions an x86 pass for references to some ranges must decode: a
// function whose bytes cannot encode an address in them refers to none of
// them. Every reference of a flow comes from an instruction that starts in
// its function (at most 15 bytes long) and is one of:
// - a jump-table target, a block of the function itself;
// - a branch by rel8 or rel16, within 0x8000 bytes and the instruction's
//   length of it (a 16-bit target, truncated, lies below 0x10000);
// - a branch by rel32 or a RIP-relative operand: the instruction's end plus
//   a 32-bit field, the end being 4 bytes past the field plus an immediate
//   of at most 4 bytes;
// - an absolute operand or an immediate: a 32-bit field's value (the low half
//   of a 64-bit one, which names an address only when its high half is
//   zero), or a 16-bit or sign-extended 8-bit one below 0x10000 or from
//   0xffff0000 on.
// So, where the ranges keep clear of the first and last 0x10000 addresses, a
// function far from them whose every 4-byte window is neither in them nor,
// added to its own end, lands in them, is spared.
class ReferenceFilter {
 public:
  ReferenceFilter(const Image &image, const ranges_t &to) : ranges_(merged(to)) {
    usable_ = image.machine == Machine::x86;
    for (const auto &[start, end] : ranges_)
      usable_ = usable_ && start >= edge && end <= 0u - edge;
    // A field that lands up to 4 bytes below a range may name it, past an immediate.
    for (const auto &[start, end] : ranges_)
      widened_.emplace_back(start - max_immediate, end);
    widened_ = merged(std::move(widened_));
  }

  // False only when no instruction of function's flow can refer into the ranges.
  bool may_refer(const Image &image, const ImageFunction &function) const {
    if (!usable_ || function.end <= function.start)
      return true;
    const uint64_t near_start = function.start >= edge ? function.start - edge : 0;
    const uint64_t near_end = std::min<uint64_t>(uint64_t{function.end} + edge, 0xFFFFFFFFu);
    const auto first = std::lower_bound(
        ranges_.begin(), ranges_.end(), near_start,
        [](const std::pair<uint32_t, uint32_t> &range, uint64_t ea) { return range.second <= ea; });
    if (first != ranges_.end() && first->first < near_end)
      return true;
    size_t available = 0;
    const uint8_t *code = image.code_at(function.start, &available);
    const size_t length = function.end - function.start;
    if (code == nullptr || available < length)
      return true;
    // An instruction that starts at the last byte may reach 14 bytes past it.
    const size_t scanned = std::min(available, length + max_instruction - 1);
    for (size_t p = 0; p + 4 <= scanned; ++p) {
      const uint32_t field = uint32_t{code[p]} | uint32_t{code[p + 1]} << 8 |
                             uint32_t{code[p + 2]} << 16 | uint32_t{code[p + 3]} << 24;
      const uint32_t field_end = function.start + static_cast<uint32_t>(p) + 4;
      if (in_ranges(ranges_, field) || in_ranges(widened_, field_end + field))
        return true;
    }
    return false;
  }

 private:
  static constexpr uint32_t edge = 0x10000;
  static constexpr uint32_t max_immediate = 4;
  static constexpr size_t max_instruction = 15;

  ranges_t ranges_;
  ranges_t widened_;
  bool usable_ = false;
};

}  // namespace

CrossReferences CrossReferences::build(const Image &image) { return ReferencePass::run(image).all(); }

CrossReferences CrossReferences::build(const Image &image,
                                       std::vector<std::pair<uint32_t, uint32_t>> only_to) {
  ReferencePass pass = ReferencePass::run(image, nullptr, 0, &only_to);
  return pass.kept(std::move(only_to));
}

ReferencePass ReferencePass::run(const Image &image, const std::atomic<bool> *stop,
                                 unsigned threads,
                                 const std::vector<std::pair<uint32_t, uint32_t>> *only_to) {
  const std::optional<ReferenceFilter> filter =
      only_to ? std::optional<ReferenceFilter>(std::in_place, image, *only_to) : std::nullopt;
  const InstructionSet &set = instruction_set_of(image);
  const std::vector<ImageFunction> &functions = image.functions;
  ReferencePass pass;
  pass.threads_ = std::min<unsigned>(threads == 0 ? available_threads() : threads,
                                     static_cast<unsigned>(functions.size() / 64 + 1));
  pass.found_.resize(pass.threads_);
  // Work taken from a shared counter: whichever threads start do all of it.
  std::atomic<size_t> next{0}, decoded{0};
  run_on_threads(pass.threads_, [&](unsigned t) {
    size_t mine = 0;
    for (size_t i = next++; i < functions.size(); i = next++) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed))
        break;
      if (filter && !filter->may_refer(image, functions[i]))
        continue;
      function_references(image, set, functions[i], pass.found_[t]);
      ++mine;
    }
    decoded += mine;
  });
  pass.decoded_ = decoded;
  return pass;
}

CrossReferences ReferencePass::all() {
  std::vector<reference> all;
  size_t total = 0;
  for (const std::vector<reference> &part : found_)
    total += part.size();
  all.reserve(total);
  for (std::vector<reference> &part : found_) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<reference>().swap(part);
  }
  return sorted(std::move(all));
}

CrossReferences ReferencePass::kept(std::vector<std::pair<uint32_t, uint32_t>> only_to) {
  const ranges_t ranges = merged(std::move(only_to));
  std::vector<reference> kept;
  for (std::vector<reference> &part : found_) {
    for (const reference &r : part)
      if (in_ranges(ranges, r.to))
        kept.push_back(r);
    std::vector<reference>().swap(part);
  }
  return sorted(std::move(kept));
}

CrossReferences ReferencePass::sorted(std::vector<reference> all) {
  std::sort(all.begin(), all.end(), before);
  // A function listed twice (an alias range) must not count its references twice.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const reference &a, const reference &b) {
                          return a.to == b.to && a.xref == b.xref;
                        }),
            all.end());

  CrossReferences xrefs;
  xrefs.references_ = all.size();
  std::vector<size_t> firsts;  // of each target's run in all
  for (size_t i = 0; i < all.size(); ++i)
    if (i == 0 || all[i].to != all[i - 1].to) {
      firsts.push_back(i);
      xrefs.targets_.push_back(all[i].to);
    }
  firsts.push_back(all.size());
  xrefs.lists_.resize(xrefs.targets_.size());
  // A list per target: many small allocations, which the threads share out.
  std::atomic<size_t> next{0};
  constexpr size_t batch = 4096;
  run_on_threads(threads_, [&](unsigned) {
    for (size_t from = next.fetch_add(batch); from < xrefs.lists_.size();
         from = next.fetch_add(batch))
      for (size_t k = from; k < std::min(from + batch, xrefs.lists_.size()); ++k) {
        std::vector<Xref> &list = xrefs.lists_[k];
        list.reserve(firsts[k + 1] - firsts[k]);
        for (size_t i = firsts[k]; i < firsts[k + 1]; ++i)
          list.push_back(all[i].xref);
      }
  });
  return xrefs;
}

const std::vector<Xref> &CrossReferences::to(uint32_t ea) const {
  static const std::vector<Xref> none;
  const auto found = std::lower_bound(targets_.begin(), targets_.end(), ea);
  return found == targets_.end() || *found != ea ? none : lists_[found - targets_.begin()];
}

std::string CrossReferences::text(const Image &image, uint32_t ea, size_t shown) const {
  const std::vector<Xref> &refs = to(ea);
  std::string text;
  size_t listed = 0;
  for (size_t i = 0; i < refs.size() && listed < shown; ++i) {
    // A call and a read by the same instruction name it once.
    if (i > 0 && refs[i].from == refs[i - 1].from)
      continue;
    text += (listed++ ? ", " : "") + address_name(image, refs[i].from);
  }
  size_t distinct = 0;
  for (size_t i = 0; i < refs.size(); ++i)
    distinct += i == 0 || refs[i].from != refs[i - 1].from;
  if (distinct > listed)
    text += " (+" + std::to_string(distinct - listed) + " more)";
  return text;
}

}  // namespace sim
