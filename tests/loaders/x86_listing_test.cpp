// The listing's instruction text and the cross references against objdump's
// symbolised listing of the compiled examples (`objdump -d -M intel`): the
// same mnemonics, operand sizes and call targets by name; jumps to labels;
// every direct call, jump and RIP-relative read that objdump shows is a
// cross reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "loaders_fixtures.hpp"
#include "objdump_oracle.hpp"
#include "instruction_set.hpp"
#include "xrefs.hpp"

namespace {

using namespace loaders_test;

// Prefixes that either side may print before the mnemonic.
std::string without_prefixes(std::string text) {
  for (bool again = true; again;) {
    again = false;
    for (const char *prefix : {"bnd ", "notrack ", "lock ", "rep ", "repz ", "repe ", "repnz ",
                               "repne ", "data16 ", "cs ", "ds "})
      if (text.compare(0, std::string(prefix).size(), prefix) == 0) {
        text.erase(0, std::string(prefix).size());
        again = true;
      }
  }
  return text;
}

std::string mnemonic_of(const std::string &text) {
  const std::string rest = without_prefixes(text);
  return rest.substr(0, rest.find(' '));
}

// "dword ptr" and the like, lower case, in order.
std::vector<std::string> sizes_of(const std::string &text) {
  static const std::regex size(
      R"(\b(byte|word|dword|fword|qword|tbyte|xmmword|ymmword|zmmword) ptr)", std::regex::icase);
  std::vector<std::string> sizes;
  for (auto m = std::sregex_iterator(text.begin(), text.end(), size); m != std::sregex_iterator();
       ++m) {
    std::string s = (*m)[1];
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    sizes.push_back(s);
  }
  return sizes;
}

// objdump's "jg     401159 <main+0xb9>": the target and the name.
bool direct_target(const std::string &text, uint32_t &target, std::string &name) {
  static const std::regex form(R"(^(?:(?:bnd|notrack) )*(j[a-z]+|call) +([0-9a-f]+) <(.*)>$)");
  std::smatch m;
  if (!std::regex_match(text, m, form))
    return false;
  target = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
  name = m[3];
  return true;
}

// objdump's "# 404028 <counter>" comment of a RIP-relative operand.
bool rip_target(const std::string &text, uint32_t &target) {
  static const std::regex form(R"(\[rip\+0x[0-9a-f]+\].*# ([0-9a-f]+)( <.*>)?$)");
  std::smatch m;
  if (!std::regex_search(text, m, form))
    return false;
  target = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
  return true;
}

// The operand of our "call NAME  ; 0x401030": NAME.
std::string operand_of(const std::string &text) {
  const std::string rest = without_prefixes(text);
  const size_t space = rest.find(' ');
  if (space == std::string::npos)
    return "";
  const std::string operand = rest.substr(space + 1);
  return operand.substr(0, operand.find("  ; "));
}

std::string hex(uint32_t ea) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", ea);
  return text;
}

// Each example with symbols, with every instruction of every function's flow
// beside objdump's text for it.
struct listed_instruction {
  sim::Instruction ours;
  std::string objdump;
};

struct listed_example {
  std::string name;
  sim::Image image;
  std::vector<listed_instruction> instructions;
};

const std::vector<listed_example> &examples() {
  static const std::vector<listed_example> all = [] {
    std::vector<listed_example> made;
    for (const example_binary &e : example_binaries) {
      listed_example x{e.name, sim::load_elf(e.path), {}};
      const listing_t listing = objdump_listing(e.path);
      for (const sim::ImageFunction &f : x.image.functions)
        for (const sim::Instruction &i : sim::analyze_function(x.image, f, true).instructions) {
          const auto theirs = listing.find(i.address);
          const std::optional<sim::Instruction> ours = sim::decode_at(x.image, i.address);
          if (theirs != listing.end() && ours)
            x.instructions.push_back({*ours, theirs->second});
        }
      made.push_back(std::move(x));
    }
    return made;
  }();
  return all;
}

TEST(InstructionText, MnemonicsAndOperandSizesAreObjdumps) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    ASSERT_FALSE(x.instructions.empty());
    size_t conditional = 0, sized = 0;
    for (const listed_instruction &i : x.instructions) {
      const std::string theirs = mnemonic_of(i.objdump);
      // objdump spells a 64-bit immediate load movabs and pads with nops of
      // its own spelling; everything else is the same word.
      if (theirs == "movabs" || is_padding(i.objdump))
        continue;
      EXPECT_EQ(mnemonic_of(i.ours.text), theirs)
          << hex(i.ours.address) << ": " << i.ours.text << " / " << i.objdump;
      conditional += theirs[0] == 'j' && theirs != "jmp";
      EXPECT_EQ(sizes_of(i.ours.text), sizes_of(i.objdump))
          << hex(i.ours.address) << ": " << i.ours.text << " / " << i.objdump;
      sized += !sizes_of(i.objdump).empty();
    }
    EXPECT_GE(conditional, 5u) << "conditional jumps compared";
    EXPECT_GE(sized, 5u) << "memory operands with a size compared";
  }
}

TEST(InstructionText, CallAndJumpTargetsByName) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    size_t plt_calls = 0, labels = 0;
    for (const listed_instruction &i : x.instructions) {
      uint32_t target = 0;
      std::string name;
      if (!direct_target(i.objdump, target, name))
        continue;
      const std::string operand = operand_of(i.ours.text);
      const sim::ImageFunction *f = x.image.function_at(target);
      // A symbol without a size (__x86.get_pc_thunk.si) names no function
      // of the loaded image.
      if (!f && !x.image.plt_name(target))
        continue;
      const bool call = mnemonic_of(i.ours.text) == "call";
      if (!call && f && f->start != target) {
        // A jump inside a function goes to its block's label.
        EXPECT_EQ(operand, sim::block_label(target)) << i.objdump;
        ++labels;
      } else {
        EXPECT_EQ(operand, name) << i.objdump;
      }
      plt_calls += call && name.find("@plt") != std::string::npos;
      // The raw address stays in the text, in the name or in the comment.
      const bool spelled = operand == sim::block_label(target);
      EXPECT_TRUE(spelled || i.ours.text.find("  ; " + hex(target)) != std::string::npos)
          << i.ours.text;
    }
    EXPECT_GE(labels, 5u);
    if (x.name.find("shared") == std::string::npos && x.name.find("noplt") == std::string::npos) {
      EXPECT_GT(plt_calls, 0u) << "calls through the PLT compared";
    }
  }
}

TEST(InstructionText, DataReferencesKeepTheirAddress) {
  for (const listed_example &x : examples()) {
    if (x.image.bitness != 64)
      continue;
    SCOPED_TRACE(x.name);
    size_t named = 0;
    for (const listed_instruction &i : x.instructions) {
      uint32_t target = 0;
      if (!rip_target(i.objdump, target))
        continue;
      EXPECT_NE(i.ours.text.find(hex(target)), std::string::npos) << i.ours.text;
      const std::string name = sim::address_name(x.image, target);
      if (name != hex(target)) {
        EXPECT_NE(i.ours.text.find("[" + name + "]"), std::string::npos) << i.ours.text;
        ++named;
      }
    }
    EXPECT_GT(named, 0u) << "references named by a symbol";
  }
}

TEST(AddressName, NamesOfTheImage) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    const sim::ImageFunction *main = x.image.function_named("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(sim::address_name(x.image, main->start), "main");
    EXPECT_EQ(sim::address_name(x.image, main->start + 4), "main+0x4");
    EXPECT_EQ(
        sim::block_label(main->start + 4), "loc_" + [&] {
          char text[16];
          std::snprintf(text, sizeof text, "%08x", main->start + 4);
          return std::string(text);
        }());
    for (const auto &[stub, callee] : x.image.plt_entries)
      EXPECT_EQ(sim::address_name(x.image, stub), callee + "@plt");
    for (const auto &[slot, symbol] : x.image.got_slots)
      EXPECT_EQ(sim::address_name(x.image, slot), symbol + "@got");
    for (const sim::ImageFunction &object : x.image.data_objects) {
      if (!x.image.function_at(object.start) && !x.image.plt_name(object.start) &&
          !x.image.got_slots.count(object.start)) {
        EXPECT_EQ(sim::address_name(x.image, object.start), object.name);
      }
    }
    EXPECT_EQ(sim::address_name(x.image, 0xfffffff0u), "0xfffffff0") << "outside the image";
  }
}

// Every direct call and jump and every RIP-relative operand that objdump
// shows in a function's flow is a reference, and each reference is one that
// objdump shows (or a jump table's, from an indirect jump).
TEST(CrossReferences, AgreeWithObjdump) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    const sim::CrossReferences xrefs = sim::CrossReferences::build(x.image);
    auto has = [&](uint32_t to, uint32_t from, sim::Xref::Kind kind) {
      const std::vector<sim::Xref> &refs = xrefs.to(to);
      return std::find(refs.begin(), refs.end(), sim::Xref{from, kind}) != refs.end();
    };
    size_t wanted = 0;
    for (const listed_instruction &i : x.instructions) {
      uint32_t target = 0;
      std::string name;
      const uint32_t from = i.ours.address;
      if (direct_target(i.objdump, target, name)) {
        const bool call = mnemonic_of(i.objdump) == "call";
        EXPECT_TRUE(has(target, from, call ? sim::Xref::Kind::call : sim::Xref::Kind::jump))
            << i.objdump;
        ++wanted;
      }
      if (rip_target(i.objdump, target)) {
        EXPECT_TRUE(has(target, from, sim::Xref::Kind::read)) << i.objdump;
        ++wanted;
      }
    }
    EXPECT_GE(xrefs.reference_count(), wanted);
    EXPECT_GE(wanted, 15u);

    for (const sim::ImageFunction &f : x.image.functions) {
      const sim::FunctionFlow flow = sim::analyze_function(x.image, f, true);
      for (const sim::FlowBlock &block : flow.blocks)
        for (const sim::Xref &ref : xrefs.to(block.start)) {
          const std::optional<sim::Instruction> at = sim::decode_at(x.image, ref.from);
          ASSERT_TRUE(at) << hex(ref.from);
          if (ref.kind == sim::Xref::Kind::read) {
            // `lea rdi, [main]  ; 0x1139`: a function's address taken.
            EXPECT_NE(at->text.find(hex(block.start)), std::string::npos) << at->text;
            continue;
          }
          const std::string m = mnemonic_of(at->text);
          EXPECT_EQ(m == "call", ref.kind == sim::Xref::Kind::call) << at->text;
          EXPECT_TRUE(m[0] == 'j' || m == "call") << at->text;
        }
    }
  }
}

TEST(CrossReferences, JumpTableTargetsAreJumps) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    const sim::CrossReferences xrefs = sim::CrossReferences::build(x.image);
    const sim::ImageFunction *f = x.image.function_named("dense_switch");
    ASSERT_NE(f, nullptr);
    const sim::FunctionFlow flow = sim::analyze_function(x.image, *f, true);
    size_t table_targets = 0;
    for (const sim::FlowBlock &block : flow.blocks) {
      if (block.successors.size() < 3)
        continue;  // the table's jump has one successor per case
      auto last = std::find_if(flow.instructions.rbegin(), flow.instructions.rend(),
                               [&](const sim::Instruction &i) { return i.address < block.end; });
      ASSERT_NE(last, flow.instructions.rend());
      for (int s : block.successors) {
        const std::vector<sim::Xref> &refs = xrefs.to(flow.blocks[s].start);
        EXPECT_NE(
            std::find(refs.begin(), refs.end(), sim::Xref{last->address, sim::Xref::Kind::jump}),
            refs.end())
            << hex(flow.blocks[s].start);
        ++table_targets;
      }
    }
    EXPECT_GE(table_targets, 3u);
  }
}

TEST(CrossReferences, TextNamesAFewThenCounts) {
  const listed_example &x = examples().front();
  const sim::CrossReferences xrefs = sim::CrossReferences::build(x.image);
  // The address with the most references among those the instructions name.
  uint32_t busiest = 0;
  size_t most = 0;
  for (const listed_instruction &i : x.instructions)
    for (const auto &named : i.ours.names)
      if (xrefs.to(named.first).size() > most) {
        most = xrefs.to(named.first).size();
        busiest = named.first;
      }
  ASSERT_GE(most, 2u);
  const std::vector<sim::Xref> &refs = xrefs.to(busiest);
  EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end(), [](const sim::Xref &a, const sim::Xref &b) {
    return a.from < b.from;
  }));
  std::vector<uint32_t> froms;
  for (const sim::Xref &ref : refs)
    if (froms.empty() || froms.back() != ref.from)
      froms.push_back(ref.from);
  std::string want = sim::address_name(x.image, froms[0]);
  if (froms.size() > 1)
    want += " (+" + std::to_string(froms.size() - 1) + " more)";
  EXPECT_EQ(xrefs.text(x.image, busiest, 1), want);
  EXPECT_EQ(xrefs.text(x.image, busiest, most).find("more"), std::string::npos);
  EXPECT_EQ(xrefs.text(x.image, 0xfffffff0u), "");
}

// Kept to ranges, the build holds exactly the references to their addresses,
// each list as the whole build has it, and none to any other address.
TEST(CrossReferences, OnlyToRangesKeepsTheirsAlone) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    const sim::CrossReferences all = sim::CrossReferences::build(x.image);
    const sim::ImageFunction *f = x.image.function_named("dense_switch");
    const sim::ImageFunction *g = x.image.function_named("main");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
    using ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
      const char *name;
      ranges only_to;
      bool everything = false;  // the ranges hold every address that is referred to
    };
    const Case cases[] = {
        {"one function", {{f->start, f->end}}},
        {"two, out of order", {{g->start, g->end}, {f->start, f->end}}},
        {"overlapping", {{f->start, f->start + 8}, {f->start + 4, f->end}}},
        {"a start alone", {{f->start, f->start + 1}}},
        {"empty and reversed ranges", {{f->start, f->start}, {f->end, f->start}}},
        {"nothing", {}},
        {"every address", {{0, 0xffffffffu}}, true},
    };
    // The addresses that the functions' references go to: instructions and what they name.
    std::vector<uint32_t> addresses = {0xffffffffu};
    for (const listed_instruction &i : x.instructions) {
      addresses.push_back(i.ours.address);
      for (const auto &named : i.ours.names)
        addresses.push_back(named.first);
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const sim::CrossReferences kept = sim::CrossReferences::build(x.image, c.only_to);
      const auto inside = [&](uint32_t ea) {
        return std::any_of(c.only_to.begin(), c.only_to.end(),
                           [ea](const auto &r) { return r.first <= ea && ea < r.second; });
      };
      size_t listed = 0;
      for (const uint32_t ea : addresses) {
        const std::vector<sim::Xref> want = inside(ea) ? all.to(ea) : std::vector<sim::Xref>{};
        EXPECT_EQ(kept.to(ea), want) << hex(ea);
      }
      std::sort(addresses.begin(), addresses.end());
      addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
      for (const uint32_t ea : addresses)
        listed += inside(ea) ? all.to(ea).size() : 0;
      EXPECT_EQ(kept.reference_count(), c.everything ? all.reference_count() : listed);
    }
  }
}

// Whether a pass for only_to finds, to each of their addresses, every
// reference that the whole pass finds; the number of functions it spared.
size_t pass_for_ranges_agrees(const sim::Image &image, const sim::CrossReferences &all,
                              const std::vector<std::pair<uint32_t, uint32_t>> &only_to) {
  sim::ReferencePass pass = sim::ReferencePass::run(image, nullptr, 0, &only_to);
  const size_t spared = image.functions.size() - pass.decoded();
  const sim::CrossReferences kept = pass.kept(only_to);
  for (const auto &[start, end] : only_to)
    for (uint32_t ea = start; ea < end; ++ea)
      EXPECT_EQ(kept.to(ea), all.to(ea)) << hex(ea);
  return spared;
}

// A pass for a few functions' ranges decodes only the functions whose bytes
// may refer into them, and finds all the same: whichever function of the
// examples it is (jump tables, calls, RIP-relative and absolute operands,
// short branches), alone or beside the next one.
TEST(CrossReferences, PassForRangesMissesNoReference) {
  for (const listed_example &x : examples()) {
    SCOPED_TRACE(x.name);
    const sim::CrossReferences all = sim::CrossReferences::build(x.image);
    const std::vector<sim::ImageFunction> &functions = x.image.functions;
    for (size_t k = 0; k < functions.size(); ++k) {
      SCOPED_TRACE(functions[k].name);
      const std::pair<uint32_t, uint32_t> own{functions[k].start, functions[k].end};
      pass_for_ranges_agrees(x.image, all, {own});
      if (k + 1 < functions.size())
        pass_for_ranges_agrees(x.image, all, {own, {functions[k + 1].start, functions[k + 1].end}});
    }
  }
}

// In the C library, whose functions lie far apart, the pass spares most of
// them and still misses nothing: to the function most referred to, to the
// one whose jump tables refer into it the most, to both at once, and to
// ranges near the image's first and last addresses (where it decodes all).
TEST(CrossReferences, PassForRangesSparesFarFunctions) {
  const sim::Image libc = sim::load_elf(libc_path);
  const sim::CrossReferences all = sim::CrossReferences::build(libc);
  const sim::ImageFunction *called = nullptr, *switching = nullptr;
  size_t most_refs = 0, most_jumps = 0;
  for (const sim::ImageFunction &f : libc.functions) {
    size_t refs = all.to(f.start).size(), jumps = 0;
    for (uint32_t ea = f.start; ea < f.end; ++ea)
      for (const sim::Xref &ref : all.to(ea))
        jumps += ref.kind == sim::Xref::Kind::jump && f.contains(ref.from) && ea != f.start;
    if (refs > most_refs) {
      most_refs = refs;
      called = &f;
    }
    if (jumps > most_jumps) {
      most_jumps = jumps;
      switching = &f;
    }
  }
  ASSERT_NE(called, nullptr);
  ASSERT_NE(switching, nullptr);
  ASSERT_GE(most_refs, 100u);
  ASSERT_GE(most_jumps, 20u);
  using ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char *name;
    ranges only_to;
    bool spares;
  };
  const Case cases[] = {
      {"most referred to", {{called->start, called->end}}, true},
      {"most jumps inside", {{switching->start, switching->end}}, true},
      {"both", {{switching->start, switching->end}, {called->start, called->end}}, true},
      {"the first 64 KiB", {{0, 0x10000}}, false},
      {"the last 64 KiB", {{0xffff0000u, 0xffffffffu}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t spared = pass_for_ranges_agrees(libc, all, c.only_to);
    if (c.spares)
      EXPECT_GT(spared, libc.functions.size() / 2);
    else
      EXPECT_EQ(spared, 0u);
  }
}

}  // namespace
