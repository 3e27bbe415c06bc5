#include "xrefs.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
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
  const FunctionFlow flow = set.flow(image, function, true);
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

}  // namespace

CrossReferences CrossReferences::build(const Image &image) { return ReferencePass::run(image).all(); }

CrossReferences CrossReferences::build(const Image &image,
                                       std::vector<std::pair<uint32_t, uint32_t>> only_to) {
  return ReferencePass::run(image).kept(std::move(only_to));
}

ReferencePass ReferencePass::run(const Image &image, const std::atomic<bool> *stop,
                                 unsigned threads) {
  const InstructionSet &set = instruction_set_of(image);
  const std::vector<ImageFunction> &functions = image.functions;
  ReferencePass pass;
  pass.threads_ = std::min<unsigned>(threads == 0 ? available_threads() : threads,
                                     static_cast<unsigned>(functions.size() / 64 + 1));
  pass.found_.resize(pass.threads_);
  // Work taken from a shared counter: whichever threads start do all of it.
  std::atomic<size_t> next{0};
  run_on_threads(pass.threads_, [&](unsigned t) {
    for (size_t i = next++; i < functions.size(); i = next++) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed))
        return;
      function_references(image, set, functions[i], pass.found_[t]);
    }
  });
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
  // As ascending disjoint ranges, so that one search tells.
  std::sort(only_to.begin(), only_to.end());
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto &[start, end] : only_to) {
    if (start >= end)
      continue;
    if (!ranges.empty() && start <= ranges.back().second)
      ranges.back().second = std::max(ranges.back().second, end);
    else
      ranges.emplace_back(start, end);
  }
  std::vector<reference> kept;
  for (std::vector<reference> &part : found_) {
    for (const reference &r : part) {
      const auto after = std::upper_bound(
          ranges.begin(), ranges.end(), r.to,
          [](uint32_t ea, const std::pair<uint32_t, uint32_t> &range) { return ea < range.first; });
      if (after != ranges.begin() && r.to < std::prev(after)->second)
        kept.push_back(r);
    }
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
