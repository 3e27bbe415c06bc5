/*
 * Turns the bytes of an image into instructions with text, either one at a time or by walking a
 * range from its start, each decoded length giving the next address.
 */
#include "x86_listing.hpp"

#include "x86_decoder.hpp"
#include "x86_text.hpp"

namespace sim {

namespace x86 {

std::optional<Instruction> decode_at(const Image &image, uint32_t ea) {
  const x86_decoder x86(image, ea);
  decoded_instruction d;
  if (!x86.decode(ea, d))
    return std::nullopt;
  Instruction insn = x86_formatter(image).format(d);
  append_pic_address(image, d, insn);
  return insn;
}

std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end) {
  const x86_decoder x86(image, start);
  const x86_formatter formatter(image);
  std::vector<Instruction> listing;
  decoded_instruction d;
  for (uint32_t ea = start; ea < end;) {
    size_t available = 0;
    if (!image.code_at(ea, &available))
      break;
    if (!x86.decode(ea, d)) {
      // An undecodable byte becomes an entry of its own, and decoding resumes one byte later.
      listing.push_back({ea, 1, "(bad)", {}});
      ++ea;
      continue;
    }
    listing.push_back(formatter.format(d));
    // An end below ea has wrapped past the top of the address space.
    if (d.end() < ea)
      break;
    ea = d.end();
  }
  return listing;
}

}  // namespace x86

}  // namespace sim
