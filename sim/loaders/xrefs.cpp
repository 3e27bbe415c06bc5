/*
 * Builds a table from each referenced address to the instructions that refer to it, and answers
 * lookups on it. Worker threads take functions one at a time and collect target and source pairs
 * in lists of their own. The lists are then joined, sorted by target and source, stripped of
 * duplicates and cut into one list per target. Lookups depend on that order: the text form tells
 * distinct sources apart by comparing neighbours only.
 */
#include "xrefs.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "x86_flow.hpp"
#include "x86_path_facts.hpp"

namespace sim {

namespace {

// Ordered by target first, so that all references to one address end up adjacent, then by source,
// so that those of one instruction do too.
struct reference {
  uint32_t to;
  Xref xref;

  bool operator<(const reference &o) const {
    return std::tie(to, xref.from, xref.kind) < std::tie(o.to, o.xref.from, o.xref.kind);
  }
};

// The address a RIP-relative or absolute memory operand names, if it does.
bool memory_address(const decoded_instruction &d, const ZydisDecodedOperand &op, uint32_t &ea) {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE ||
      !op.mem.disp.has_displacement)
    return false;
  // With any other base register the address is known only at run time.
  if (op.mem.base != ZYDIS_REGISTER_NONE && op.mem.base != ZYDIS_REGISTER_RIP &&
      op.mem.base != ZYDIS_REGISTER_EIP)
    return false;
  if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
    return false;  // thread-local: an offset, not an address of the image
  // Zydis counts from the end of the instruction for RIP-relative operands: 7 bytes at 0x1000 with
  // displacement 0x20 name 0x1027.
  ZyanU64 address = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.address, &address)) ||
      address > 0xFFFFFFFFu)
    return false;
  ea = static_cast<uint32_t>(address);
  return true;
}

// Appends to out without clearing it, so one list can serve many functions. The first pass takes
// what each instruction names by itself; the second takes indirect jumps, whose targets only the
// flow analysis knows.
void function_references(const Image &image, const ZydisDecoder &decoder,
                         const ImageFunction &function, std::vector<reference> &out) {
  const FunctionFlow flow = analyze_function(image, function, true);
  decoded_instruction d;
  for (const Instruction &insn : flow.instructions) {
    size_t available = 0;
    const uint8_t *code = image.code_at(insn.address, &available);
    if (!code)
      continue;
    d.address = insn.address;
    // The smaller of the two lengths keeps the decoder within both the image's bytes and this
    // instruction.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, std::min<size_t>(available, insn.length),
                                             &d.insn, d.ops)))
      continue;
    if (const std::optional<uint32_t> target = branch_target(d))
      out.push_back({*target, {insn.address, d.insn.meta.category == ZYDIS_CATEGORY_CALL
                                                 ? Xref::Kind::call
                                                 : Xref::Kind::jump}});
    // Only operands written in the instruction count, not implied ones such as the stack slot of a
    // push. The access is not looked at: a memory destination is recorded as read too.
    for (uint8_t i = 0; i < d.insn.operand_count_visible; ++i) {
      uint32_t ea = 0;
      if (memory_address(d, d.ops[i], ea))
        out.push_back({ea, {insn.address, Xref::Kind::read}});
    }
  }
  // Jump tables: the successors of a block that ends in an indirect jump.
  for (int b = 0; b < flow.own_block_count; ++b) {
    const FlowBlock &block = flow.blocks[static_cast<size_t>(b)];
    if (block.successors.empty())
      continue;
    // Finds the last instruction that starts inside the block; the list must ascend by address.
    // With instructions at 0x10, 0x12 and 0x17 and a block end of 0x19, the search for 0x18 stops
    // past 0x17, and one step back gives it.
    auto last = std::upper_bound(flow.instructions.begin(), flow.instructions.end(), block.end - 1,
                                 [](uint32_t ea, const Instruction &i) { return ea < i.address; });
    if (last == flow.instructions.begin())
      continue;
    --last;
    size_t available = 0;
    const uint8_t *code = image.code_at(last->address, &available);
    d.address = last->address;
    if (!code || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code,
                                                      std::min<size_t>(available, last->length),
                                                      &d.insn, d.ops)))
      continue;
    // A jump with an immediate target belongs to the first pass.
    if (d.insn.mnemonic != ZYDIS_MNEMONIC_JMP || d.ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
      continue;
    for (int s : block.successors)
      if (s >= 0 && static_cast<size_t>(s) < flow.blocks.size())
        out.push_back({flow.blocks[static_cast<size_t>(s)].start, {last->address, Xref::Kind::jump}});
  }
}

}  // namespace

CrossReferences CrossReferences::build(const Image &image) {
  ZydisDecoder decoder;
  if (image.bitness == 64)
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);

  const std::vector<ImageFunction> &functions = image.functions;
  // One thread more than there are full groups of 64 functions, capped by the hardware: 130
  // functions ask for 3. The outer max covers hardware_concurrency() answering 0.
  const unsigned threads =
      std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                      static_cast<unsigned>(functions.size() / 64 + 1)));
  std::vector<std::vector<reference>> found(threads);
  // Hands each index to exactly one worker, so a few large functions do not hold up a fixed share
  // of the rest.
  std::atomic<size_t> next{0};
  auto work = [&](unsigned t) {
    for (size_t i = next++; i < functions.size(); i = next++)
      function_references(image, decoder, functions[i], found[t]);
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t)
    workers.emplace_back(work, t);
  work(0);
  for (std::thread &worker : workers)
    worker.join();

  std::vector<reference> all;
  size_t total = 0;
  for (const std::vector<reference> &part : found)
    total += part.size();
  all.reserve(total);
  for (std::vector<reference> &part : found) {
    all.insert(all.end(), part.begin(), part.end());
    // Swapping with an empty vector frees the memory at once, which clear() would not; the joined
    // copy is growing meanwhile.
    std::vector<reference>().swap(part);
  }
  // Removes the effect of thread timing on the order, and puts equal entries side by side, as
  // std::unique needs.
  std::sort(all.begin(), all.end());
  // A function listed twice (an alias range) must not count its references twice.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const reference &a, const reference &b) {
                          return a.to == b.to && a.xref == b.xref;
                        }),
            all.end());

  CrossReferences xrefs;
  xrefs.references_ = all.size();
  // Each round takes one run of equal targets: for targets 5, 5, 9 the first covers indexes 0 and
  // 1, the second index 2.
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j].to == all[i].to)
      ++j;
    std::vector<Xref> &list = xrefs.to_[all[i].to];
    list.reserve(j - i);
    for (size_t k = i; k < j; ++k)
      list.push_back(all[k].xref);
    i = j;
  }
  return xrefs;
}

// An address without references gets a shared empty list, so the returned reference is valid
// either way.
const std::vector<Xref> &CrossReferences::to(uint32_t ea) const {
  static const std::vector<Xref> none;
  const auto found = to_.find(ea);
  return found == to_.end() ? none : found->second;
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
  // Counts sources over the whole list, past where the listing stopped. Sources 0x10, 0x10, 0x20,
  // 0x30 with shown = 2 list two names, count 3 distinct and end in "(+1 more)".
  size_t distinct = 0;
  for (size_t i = 0; i < refs.size(); ++i)
    distinct += i == 0 || refs[i].from != refs[i - 1].from;
  if (distinct > listed)
    text += " (+" + std::to_string(distinct - listed) + " more)";
  return text;
}

}  // namespace sim
