/*
 * Steps short i386 sequences through a stack_facts tracker and checks whether a call placed after
 * them would leave one chosen stack slot intact. The slot is resolved from the marked store's
 * operand, then carried as a plain offset until the sequence ends. Each case starts with a fresh
 * tracker, so what was pushed, reserved or had its address taken counts only within that case.
 */
#include "x86_stack_facts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// One instruction of a case, as i386 bytes; `spill` marks the store whose
// slot the case asks about.
struct step {
  std::vector<uint8_t> bytes;
  // A case needs a step with this set, or there is no slot to ask about; with several, the last
  // one would win.
  bool spill = false;
};

// The call that follows `steps` (it is not run) keeps the spilled slot, or not.
struct Case {
  const char *name;
  std::vector<step> steps;
  bool kept;
};

// Encodings used below.
const std::vector<uint8_t> push_ebx = {0x53}, push_ebp = {0x55}, push_eax = {0x50};
const std::vector<uint8_t> push_1 = {0x6a, 0x01}, push_2 = {0x6a, 0x02};
const std::vector<uint8_t> mov_ebp_esp = {0x89, 0xe5};
const std::vector<uint8_t> sub_esp_18 = {0x83, 0xec, 0x18}, sub_esp_8 = {0x83, 0xec, 0x08};
const std::vector<uint8_t> sub_esp_40 = {0x83, 0xec, 0x40}, add_esp_4 = {0x83, 0xc4, 0x04};
const std::vector<uint8_t> spill_esp_8 = {0x89, 0x5c, 0x24, 0x08};  // mov [esp+8], ebx
const std::vector<uint8_t> spill_ebp_8 = {0x89, 0x5d, 0xf8};        // mov [ebp-8], ebx
const std::vector<uint8_t> store_esp = {0x89, 0x04, 0x24};          // mov [esp], eax
const std::vector<uint8_t> lea_esp_4 = {0x8d, 0x44, 0x24, 0x04};    // lea eax, [esp+4]
const std::vector<uint8_t> lea_esp_c = {0x8d, 0x44, 0x24, 0x0c};    // lea eax, [esp+0xc]
const std::vector<uint8_t> mov_eax_esp = {0x89, 0xe0};              // mov eax, esp
const std::vector<uint8_t> call = {0xe8, 0x00, 0x00, 0x00, 0x00};

TEST(StackFacts, CallsKeepTheFramesOwnSlots) {
  // In the first case, with offsets from the entry esp, sub_esp_18 gives -0x18 and the spill lands
  // at -0x10; sub_esp_8 and two pushes move esp to -0x28, leaving the slot 0x18 above it. In the
  // "stored" case the slot is still at esp+8, where a third stack argument would lie, so it is not
  // kept.
  const Case cases[] = {
      {"arguments pushed above alignment",
       {{sub_esp_18}, {spill_esp_8, true}, {sub_esp_8}, {push_1}, {push_2}},
       true},
      {"arguments pushed, the frame pointer's slot",
       {{push_ebp}, {mov_ebp_esp}, {sub_esp_18}, {spill_ebp_8, true}, {push_1}},
       true},
      {"arguments stored, not pushed", {{sub_esp_18}, {spill_esp_8, true}, {store_esp}}, false},
      {"nothing pushed, no call pushed before", {{sub_esp_18}, {spill_esp_8, true}}, false},
      {"nothing pushed after a call whose arguments were",
       {{sub_esp_18}, {spill_esp_8, true}, {push_1}, {call}, {add_esp_4}},
       true},
      {"the prologue's pushes are no arguments",
       {{push_ebx}, {call}, {sub_esp_18}, {spill_esp_8, true}},
       false},
      {"a large reservation after the spill",
       {{sub_esp_18}, {spill_esp_8, true}, {sub_esp_40}, {push_1}},
       false},
      {"an address below the spill taken",
       {{sub_esp_18}, {spill_esp_8, true}, {lea_esp_4}, {push_eax}},
       false},
      {"an address above the spill taken",
       {{sub_esp_18}, {spill_esp_8, true}, {lea_esp_c}, {push_eax}},
       true},
      {"the stack pointer copied",
       {{sub_esp_18}, {spill_esp_8, true}, {mov_eax_esp}, {push_eax}},
       false},
  };
  sim::Image image;
  image.format = "ELF";
  image.bitness = 32;
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::stack_facts stack;
    std::optional<int64_t> spilled;
    for (const step &s : c.steps) {
      sim::decoded_instruction d;
      ASSERT_TRUE(ZYAN_SUCCESS(
          ZydisDecoderDecodeFull(&decoder, s.bytes.data(), s.bytes.size(), &d.insn, d.ops)));
      // Catches an encoding with stray trailing bytes, which the decoder alone would accept.
      ASSERT_EQ(d.insn.length, s.bytes.size());
      if (s.spill)
        spilled = stack.slot_of(d.ops[0]);
      // Stepped only after slot_of, because the store's operand is relative to the registers as
      // they are before it runs.
      stack.step(image, d);
    }
    ASSERT_TRUE(spilled.has_value());
    EXPECT_TRUE(stack.live(*spilled));
    EXPECT_EQ(stack.call_keeps(*spilled, 4), c.kept);
  }
}

}  // namespace
