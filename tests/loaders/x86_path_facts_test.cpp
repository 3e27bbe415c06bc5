#include "x86_path_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "loaders_fixtures.hpp"
#include "x86_decoder.hpp"

namespace {

// Decodes x86-64 bytes, one instruction a case step.
sim::decoded_instruction decoded(const std::vector<uint8_t> &bytes) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  sim::decoded_instruction d;
  EXPECT_TRUE(ZYAN_SUCCESS(
      ZydisDecoderDecodeFull(&decoder, bytes.data(), bytes.size(), &d.insn, d.ops)));
  EXPECT_EQ(d.insn.length, bytes.size());
  return d;
}

// Encodings used below.
const std::vector<uint8_t> movzx_eax_byte = {0x0f, 0xb6, 0x07};       // movzx eax, byte [rdi]
const std::vector<uint8_t> movzx_eax_word = {0x0f, 0xb7, 0x07};       // movzx eax, word [rdi]
const std::vector<uint8_t> sub_eax_ff00 = {0x2d, 0x00, 0xff, 0x00, 0x00};  // sub eax, 0xff00
const std::vector<uint8_t> cmp_eax_14 = {0x83, 0xf8, 0x14};           // cmp eax, 0x14
const std::vector<uint8_t> cmp_eax_1000 = {0x3d, 0x00, 0x10, 0x00, 0x00};  // cmp eax, 0x1000
const std::vector<uint8_t> cmp_eax_big = {0x3d, 0x00, 0x00, 0x94, 0x00};   // cmp eax, 0x940000
const std::vector<uint8_t> cmp_eax_ecx = {0x39, 0xc8};                // cmp eax, ecx
const std::vector<uint8_t> and_eax_3f = {0x83, 0xe0, 0x3f};           // and eax, 0x3f
const std::vector<uint8_t> ja = {0x77, 0x00}, jb = {0x72, 0x00};
const std::vector<uint8_t> mov_ecx_eax = {0x89, 0xc1};                // mov ecx, eax
const std::vector<uint8_t> jmp_table = {0xff, 0x24, 0xc5, 0x00, 0x10, 0x40, 0x00};  // jmp [rax*8+0x401000]

// What largest_bound says after steps, each branch followed to its
// fall-through, and what bound_set_by says of the last step.
TEST(PathFacts, LargestBoundCountsWhatCanReadATable) {
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> steps;
    uint32_t largest;
    uint32_t set_by_last;
  };
  const Case cases[] = {
      {"nothing known", {mov_ecx_eax}, 0, 0},
      {"a zero-extended byte", {movzx_eax_byte}, 256, 256},
      {"a zero-extended word counts as a byte's range", {movzx_eax_word}, 256, 256},
      {"a word less a constant stays soft", {movzx_eax_word, sub_eax_ff00}, 256, 0},
      {"a compare pending", {cmp_eax_14}, 0x15, 0x15},
      {"a compare narrowed by ja", {cmp_eax_14, ja}, 0x15, 0},
      {"a bound copied", {cmp_eax_14, ja, mov_ecx_eax}, 0x15, 0},
      {"a compare of the largest table", {cmp_eax_1000, jb}, 0x1000, 0},
      {"a compare with an address reads no table", {cmp_eax_big, ja}, 0, 0},
      {"a compare of two registers", {cmp_eax_ecx, ja}, 0, 0},
      {"a mask", {and_eax_3f}, 0x40, 0x40},
      {"a compare after a byte", {movzx_eax_byte, cmp_eax_1000, jb}, 0x1000, 0},
  };
  sim::Image image;
  image.format = "ELF";
  image.bitness = 64;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::path_context context{image, 0};
    sim::path_facts facts(context);
    uint32_t set_by = 0;
    for (const std::vector<uint8_t> &bytes : c.steps) {
      const sim::decoded_instruction d = decoded(bytes);
      facts.step(context, d);
      facts.follow_branch(d, false);
      set_by = sim::path_facts::bound_set_by(d);
    }
    EXPECT_EQ(facts.largest_bound(), c.largest);
    EXPECT_EQ(set_by, c.set_by_last);
  }
}

TEST(PathFacts, TableReadByNoMoreThanLargestBound) {
  sim::Image image;
  image.format = "ELF";
  image.bitness = 64;
  sim::path_context context{image, 0};
  for (const auto &steps :
       {std::vector<std::vector<uint8_t>>{movzx_eax_byte}, {cmp_eax_14, ja}, {and_eax_3f}}) {
    sim::path_facts facts(context);
    for (const std::vector<uint8_t> &bytes : steps) {
      const sim::decoded_instruction d = decoded(bytes);
      facts.step(context, d);
      facts.follow_branch(d, false);
    }
    const std::optional<sim::jump_table> table = facts.table_of(context, decoded(jmp_table));
    ASSERT_TRUE(table);
    EXPECT_GT(table->count, 0u);
    EXPECT_LE(table->count, facts.largest_bound());
  }
}

// The promise that lets a later path skip re-reading a table: over every
// instruction of real code, stepped in address order from each function's
// entry and each branch followed both ways, largest_bound grows no more than
// bound_set_by allows, and a table is read by no more entries than it.
TEST(PathFacts, LargestBoundHoldsOverRealCode) {
  std::vector<std::string> paths = {shapes_path, libc_path};
  if (std::filesystem::exists(python_path))
    paths.push_back(python_path);  // a computed goto's hundreds of tables
  if (*shapes32_path)
    paths.push_back(shapes32_path);
  if (*libc32_path)
    paths.push_back(libc32_path);
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const sim::Image image = sim::load_binary(path);
    ASSERT_FALSE(image.functions.empty());
    size_t stepped = 0, tables = 0;
    std::vector<std::string> broken;
    auto note = [&](const char *what, uint32_t ea, uint64_t got, uint64_t allowed) {
      if (broken.size() < 8) {
        char line[128];
        std::snprintf(line, sizeof line, "%s at %#x: %llu above %llu", what, ea,
                      static_cast<unsigned long long>(got),
                      static_cast<unsigned long long>(allowed));
        broken.push_back(line);
      }
    };
    for (const sim::ImageFunction &function : image.functions) {
      const sim::x86_decoder x86(image, function.start);
      sim::path_context context{image, image.bitness == 32 ? image.got_base() : 0};
      sim::path_facts facts(context);
      sim::decoded_instruction d;
      for (uint32_t ea = function.start; function.contains(ea) && x86.decode(ea, d);
           ea = d.end()) {
        const uint64_t before = facts.largest_bound();
        if (d.insn.mnemonic == ZYDIS_MNEMONIC_JMP) {
          const std::optional<sim::jump_table> table = facts.table_of(context, d);
          if (table && table->count) {
            ++tables;
            if (table->count > before)
              note("table", ea, table->count, before);
          }
        }
        const uint64_t allowed = std::max<uint64_t>(before, sim::path_facts::bound_set_by(d));
        facts.step(context, d);
        if (d.insn.meta.category == ZYDIS_CATEGORY_COND_BR) {
          sim::path_facts taken = facts;
          taken.follow_branch(d, true);
          if (taken.largest_bound() > allowed)
            note("taken branch", ea, taken.largest_bound(), allowed);
          facts.follow_branch(d, false);
        }
        if (facts.largest_bound() > allowed)
          note("step", ea, facts.largest_bound(), allowed);
        ++stepped;
      }
    }
    EXPECT_GT(stepped, 0u);
    for (const std::string &line : broken)
      ADD_FAILURE() << line;
    if (path == libc_path) {
      EXPECT_GT(tables, 0u);  // the tables of real code are read along the way
    }
  }
}

}  // namespace
