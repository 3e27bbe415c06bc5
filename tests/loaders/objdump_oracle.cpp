/*
 * Compares the project's decoder and control flow with what objdump prints for the same file.
 * objdump_listing turns the printed text into a map from address to instruction text, and
 * analysed_image pairs that map with the flow of the image's functions. The checks then walk the
 * blocks and look up the same addresses in the map. Disagreements are recorded as gtest failures,
 * and some checks also return a count for the caller to test. Small helpers find the block at an
 * address and read call targets out of the text.
 */
#include "objdump_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "loaders_fixtures.hpp"

namespace loaders_test {

namespace {

// An AArch64 ELF file (e_machine 183), which the cross objdump reads.
bool is_aarch64_file(const std::string &path) {
  // unique_ptr does not call its deleter on null, so a failed open needs no special case. A file
  // that cannot be opened, or has fewer than 20 bytes, counts as not AArch64.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  unsigned char header[20] = {};
  return file && std::fread(header, 1, sizeof header, file.get()) == sizeof header &&
         header[0] == 0x7f && header[1] == 'E' && header[18] == 183 && header[19] == 0;
}

}  // namespace

// Lists the whole file unless `stop` is above `start`. The options shape what the parser below
// meets: -w keeps an instruction on one line, -z prints runs of zeros instead of skipping them,
// and --no-show-raw-insn puts the text right after the address.
listing_t objdump_listing(const std::string &path, uint32_t start, uint32_t stop) {
  std::string command = is_aarch64_file(path)
                            ? std::string(aarch64_objdump_path) + " -d -z -w -C --no-show-raw-insn"
                            : std::string(objdump_path) + " -d -z -w -C -M intel --no-show-raw-insn";
  if (stop > start)
    command +=
        " --start-address=" + std::to_string(start) + " --stop-address=" + std::to_string(stop);
  command += " '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  listing_t listing;
  // Without a pipe the caller gets an empty listing, with the failure already recorded.
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return listing;
  }
  std::vector<char> line(1 << 16);
  while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get())) {
    // "  401000:\tcmp    edi,0x1": address (indented when short), colon, tab,
    // text.
    char *end = nullptr;
    const unsigned long address = std::strtoul(line.data(), &end, 16);
    // Skips headings and symbol lines: in "0000000000401000 <main>:" the number is followed by a
    // space, not a colon.
    if (end == line.data() || end[0] != ':' || end[1] != '\t')
      continue;
    std::string text = end + 2;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    if (text.empty())
      continue;
    // emplace keeps the first text if an address comes twice. Addresses are cut to 32 bits.
    listing.emplace(static_cast<uint32_t>(address), text);
  }
  return listing;
}

analysed_image::analysed_image(const std::string &path)
    : image(sim::load_elf(path)), listing(objdump_listing(path)) {
  // The entries point into image.functions, so that vector must not grow or be reordered while
  // they are in use.
  for (const sim::ImageFunction &f : image.functions)
    functions.push_back({&f, sim::analyze_function(image, f, false)});
}

// Finds the first function of this name, without looking at aliases, and throws if there is none,
// so the returned reference is always valid.
const analysed_function &analysed_image::named(const std::string &name) const {
  for (const analysed_function &a : functions)
    if (a.function->name == name)
      return a;
  throw std::runtime_error("no function " + name);
}

// Loads, lists and analyses a file once per path. The unique_ptr keeps the object at one address,
// so references handed out stay valid as the cache grows. If construction throws, the slot stays
// null and the next call tries again.
const analysed_image &analysed(const std::string &path) {
  static std::map<std::string, std::unique_ptr<analysed_image>> cache;
  std::unique_ptr<analysed_image> &slot = cache[path];
  if (!slot)
    slot = std::make_unique<analysed_image>(path);
  return *slot;
}

std::vector<uint32_t> listed_between(const listing_t &listing, uint32_t start, uint32_t end) {
  std::vector<uint32_t> starts;
  for (auto it = listing.lower_bound(start); it != listing.end() && it->first < end; ++it)
    starts.push_back(it->first);
  return starts;
}

// Steps from one instruction's end to the next one's start, and gives an empty vector if a step
// finds no instruction or passes the block's end. For a block [0x10, 0x15), instructions of 2 and
// 3 bytes give {0x10, 0x12}; if the second had 4 bytes it would end at 0x16 and the result would
// be empty. The binary search needs flow.instructions sorted by address.
std::vector<uint32_t> block_chain(const sim::FunctionFlow &flow, const sim::FlowBlock &block) {
  auto by_address = [](const sim::Instruction &i, uint32_t ea) { return i.address < ea; };
  std::vector<uint32_t> chain;
  uint32_t at = block.start;
  while (at < block.end) {
    auto found =
        std::lower_bound(flow.instructions.begin(), flow.instructions.end(), at, by_address);
    if (found == flow.instructions.end() || found->address != at)
      return {};
    chain.push_back(at);
    at = found->end();
  }
  return at == block.end ? chain : std::vector<uint32_t>{};
}

// Checks the flow on its own, without objdump. Blocks before own_block_count belong to the
// function; those after it are external, standing for places outside it that jumps lead to, and
// have no successors. Faults come back as texts, so the caller decides how to report them.
std::vector<std::string> structure_faults(const sim::ImageFunction &f,
                                          const sim::FunctionFlow &flow) {
  std::vector<std::string> faults;
  const int count = static_cast<int>(flow.blocks.size());
  if (flow.own_block_count > 0 && flow.blocks[0].start != f.start)
    faults.push_back("block 0 is not at the entry");
  for (int b = 0; b < count; ++b) {
    const sim::FlowBlock &block = flow.blocks[b];
    const bool own = b < flow.own_block_count;
    if (block.start >= block.end)
      faults.push_back("block " + std::to_string(b) + " is empty");
    if (own && b > 1 && flow.blocks[b - 1].start >= block.start)
      faults.push_back("block " + std::to_string(b) + " out of order");
    if (own && !f.contains(block.start))
      faults.push_back("own block " + std::to_string(b) + " outside the function");
    if (!own && (f.contains(block.start) || !block.successors.empty()))
      faults.push_back("external block " + std::to_string(b) + " inside or with successors");
    if (!own && b > flow.own_block_count && flow.blocks[b - 1].start >= block.start)
      faults.push_back("external block " + std::to_string(b) + " out of order");
    // Successors are indices into flow.blocks, so one out of range would make other checks read
    // past the vector.
    for (int s : block.successors)
      if (s < 0 || s >= count)
        faults.push_back("block " + std::to_string(b) + " has successor " + std::to_string(s));
  }
  if (!std::is_sorted(flow.unresolved_jumps.begin(), flow.unresolved_jumps.end()))
    faults.push_back("unresolved jumps out of order");
  for (uint32_t jump : flow.unresolved_jumps) {
    // A jump with unknown targets must be the last instruction of an own block, and that block can
    // have no successors to list.
    const sim::FlowBlock *block = own_block_at(flow, jump);
    auto at =
        std::lower_bound(flow.instructions.begin(), flow.instructions.end(), jump,
                         [](const sim::Instruction &i, uint32_t ea) { return i.address < ea; });
    if (!block || at == flow.instructions.end() || at->address != jump || block->end != at->end() ||
        !block->successors.empty())
      faults.push_back("unresolved jump at " + std::to_string(jump) +
                       " does not end a block without successors");
  }
  return faults;
}

// Returns the number of structure faults plus the number of own blocks whose instruction addresses
// differ from objdump's. External blocks are not compared.
int compare_with_objdump(const sim::ImageFunction &f, const sim::FunctionFlow &flow,
                         const listing_t &listing) {
  int mismatches = 0;
  for (const std::string &fault : structure_faults(f, flow)) {
    ADD_FAILURE() << f.name << ": " << fault;
    ++mismatches;
  }
  for (int b = 0; b < flow.own_block_count; ++b) {
    const sim::FlowBlock &block = flow.blocks[b];
    // A broken chain comes back empty, so it shows up as a mismatch wherever objdump lists
    // anything in the block.
    std::vector<uint32_t> ours = block_chain(flow, block);
    const std::vector<uint32_t> theirs = listed_between(listing, block.start, block.end);
    // objdump shows `fwait` (9b) and the x87 instruction after it as one
    // (`fstsw ax` for 9b df e0); the decoder lists them apart. A one-byte
    // instruction that objdump runs into the next is that case.
    for (size_t k = 1; k < ours.size(); ++k)
      if (ours[k] == ours[k - 1] + 1 && std::binary_search(theirs.begin(), theirs.end(), ours[k - 1]) &&
          !std::binary_search(theirs.begin(), theirs.end(), ours[k]))
        ours.erase(ours.begin() + static_cast<long>(k--));
    if (ours != theirs) {
      ++mismatches;
      ADD_FAILURE() << f.name << " block " << b << " [0x" << std::hex << block.start << ", 0x"
                    << block.end << "): " << std::dec << ours.size() << " instructions here, "
                    << theirs.size() << " in objdump";
    }
  }
  return mismatches;
}

// Both predicates judge objdump's text, so the flow is held to an outside opinion of what a call
// is and which ones never return. The result counts the calls of the second kind.
int check_calls(const analysed_image &a, const std::function<bool(const std::string &)> &is_call,
                const std::function<bool(const std::string &)> &never_returns) {
  int noreturn_calls = 0;
  for (const analysed_function &f : a.functions) {
    for (const sim::Instruction &i : f.flow.instructions) {
      // at() throws if objdump lists nothing at this address, so the two must agree on where
      // instructions start.
      const std::string &text = a.listing.at(i.address);
      if (!is_call(text))
        continue;
      const sim::FlowBlock *block = own_block_at(f.flow, i.address);
      if (!block) {
        ADD_FAILURE() << f.function->name << ": " << text << " in no block";
        continue;
      }
      if (never_returns(text)) {
        // Nothing after such a call can run, so it must be the last instruction of its block and
        // lead nowhere.
        ++noreturn_calls;
        EXPECT_EQ(block->end, i.end()) << f.function->name << ": " << text;
        EXPECT_TRUE(block->successors.empty()) << f.function->name << ": " << text;
      } else if (block->end == i.end()) {
        // Ended only because a jump targets the next instruction, or
        // because the function ends there (a callee that the
        // compiler knew never returns, but not by a listed name).
        if (block->successors.size() != 1u) {
          ADD_FAILURE() << f.function->name << ": " << text << " ends a block of "
                        << block->successors.size() << " successors";
          // Leaves before successors[0] is read, which an empty list would not allow.
          continue;
        }
        EXPECT_EQ(f.flow.blocks[block->successors[0]].start, i.end())
            << f.function->name << ": " << text;
      }
    }
  }
  return noreturn_calls;
}

// Takes a block with more than two successors as the dispatch, since a conditional jump gives at
// most two. A table with one or two distinct targets is therefore reported as not resolved.
void check_jump_table(const analysed_function &f, size_t distinct_targets) {
  const sim::FlowBlock *dispatch = nullptr;
  for (int b = 0; b < f.flow.own_block_count; ++b)
    if (f.flow.blocks[b].successors.size() > 2) {
      EXPECT_EQ(dispatch, nullptr) << "two dispatching blocks";
      dispatch = &f.flow.blocks[b];
    }
  if (!dispatch) {
    ADD_FAILURE() << "no jump table resolved";
    return;
  }
  EXPECT_TRUE(f.flow.unresolved_jumps.empty());
  // The set drops repeats, so equal sizes prove that each target is listed once, however many
  // table entries lead to it.
  const std::set<int> distinct(dispatch->successors.begin(), dispatch->successors.end());
  EXPECT_EQ(distinct.size(), dispatch->successors.size()) << "repeated table target";
  EXPECT_EQ(dispatch->successors.size(), distinct_targets);
  for (int s : dispatch->successors)
    EXPECT_LT(s, f.flow.own_block_count) << "table target outside the function";
}

const sim::FlowBlock *own_block_at(const sim::FunctionFlow &flow, uint32_t ea, int *number) {
  // Own blocks ascend by start: the candidate is the last one starting at or
  // before ea; blocks that overlap it (a jump into an instruction) are rare.
  const auto own_end = flow.blocks.begin() + flow.own_block_count;
  auto after = std::upper_bound(flow.blocks.begin(), own_end, ea,
                                [](uint32_t a, const sim::FlowBlock &b) { return a < b.start; });
  // Walks back from the last candidate, because a block that starts later may already have ended
  // before `ea`. The search gives up after nine blocks, which bounds the cost for an address in no
  // block.
  for (auto it = after; it != flow.blocks.begin();) {
    --it;
    if (ea >= it->start && ea < it->end) {
      if (number)
        *number = static_cast<int>(it - flow.blocks.begin());
      return &*it;
    }
    if (after - it > 8)
      break;
  }
  return nullptr;
}

// Compares prefixes, so "nop" also covers forms such as "nopw" with operands.
bool is_padding(const std::string &text) {
  for (const char *form : {"nop", "xchg   ax,ax", "data16", "cs nop", "int3", "lea    esi,[esi",
                           "lea    edi,[edi", "ds nop", "ud2"})
    if (text.compare(0, std::string(form).size(), form) == 0)
      return true;
  return false;
}

// Gives an empty string for text that is no call, has no <name>, or points inside a function.
std::string called_name(const std::string &text) {
  size_t at = 0;
  for (const std::string prefix : {"notrack ", "bnd "})
    if (text.compare(at, prefix.size(), prefix) == 0)
      at += prefix.size();
  if (text.compare(at, 4, "call") != 0 && text.compare(at, 3, "bl\t") != 0)
    return "";
  // "call   401026 <name>"; C++ names may hold angle brackets of their own.
  const size_t open = text.find('<', at), close = text.rfind('>');
  // Taking the first '<' and the last '>' keeps a templated name whole: "<f<int>>" gives "f<int>".
  if (open == std::string::npos || close == std::string::npos || close < open)
    return "";
  const std::string name = text.substr(open + 1, close - open - 1);
  // Only a "+0x" followed by nothing but hex digits is an offset; a name that merely contains
  // those characters is kept.
  const size_t offset = name.rfind("+0x");
  if (offset != std::string::npos &&
      name.find_first_not_of("0123456789abcdef", offset + 3) == std::string::npos)
    return "";  // "<name+0x12>": inside a function, not at its entry
  return name;
}

}  // namespace loaders_test
