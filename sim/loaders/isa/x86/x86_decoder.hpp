#pragma once
// Private to sim/loaders: Zydis decoding an image's x86 code at an address.

#include <Zydis/Zydis.h>

#include <cstdint>

#include "elf_image.hpp"
#include "x86_registers.hpp"

namespace sim {

class x86_decoder {
 public:
  // Code near `hint` is read without a segment lookup per instruction.
  x86_decoder(const Image &image, uint32_t hint) : image(image) {
    if (image.bitness == 64)
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    near_code = image.code_at(hint, &near_size);
    near_start = hint;
  }

  // The instruction at ea in out; false where no instruction decodes (no code
  // there, or bytes that are none).
  bool decode(uint32_t ea, decoded_instruction &out) const {
    size_t available = 0;
    const uint8_t *code = nullptr;
    if (near_code && ea - near_start < near_size) {
      code = near_code + (ea - near_start);
      available = near_size - (ea - near_start);
    } else {
      code = image.code_at(ea, &available);
    }
    if (!code)
      return false;
    // An instruction may not run past the segment or wrap the address space.
    available = std::min<size_t>(available, 0xFFFFFFFFu - ea);
    out.address = ea;
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &out.insn, out.ops));
  }

 private:
  const Image &image;
  ZydisDecoder decoder;
  const uint8_t *near_code = nullptr;
  size_t near_size = 0;
  uint32_t near_start = 0;
};

}  // namespace sim
