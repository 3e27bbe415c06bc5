#include "aarch64_instruction_set.hpp"

#include <algorithm>
#include <array>

#include "aarch64_decoder.hpp"
#include "aarch64_flow.hpp"
#include "noreturn_names.hpp"

namespace sim {

namespace {

// How far the entry's code is followed looking for the call to
// __libc_start_main; glibc's start routine makes it in a dozen.
constexpr int entry_instruction_limit = 40;

constexpr uint32_t nop_word = 0xD503201F;

// The values of the general registers that a straight run of code sets
// plainly: adr, adrp, add of an immediate, movz and movk, copies, and (with
// `read_slots`) a load of a slot at a known address, whose value the file holds.
class register_values {
 public:
  register_values(const Image &image, bool read_slots) : image(image), read_slots(read_slots) {}

  void step(const a64_instruction &insn) {
    std::optional<uint64_t> result;
    const auto value = [&](int reg) -> std::optional<uint64_t> {
      return reg >= 0 && reg < 31 ? registers[static_cast<size_t>(reg)] : std::nullopt;
    };
    switch (insn.op) {
      case a64_op::adr:
      case a64_op::adrp:
        if (insn.target)
          result = *insn.target;
        break;
      case a64_op::add_imm:
        if (const std::optional<uint64_t> base = value(insn.rn))
          result = *base + static_cast<uint64_t>(insn.imm);
        break;
      case a64_op::movz:
        result = static_cast<uint64_t>(insn.imm);
        break;
      case a64_op::movk:
        if (const std::optional<uint64_t> old = value(insn.rd)) {
          const uint64_t mask = uint64_t{0xFFFF} << insn.shift;
          result = (*old & ~mask) | (static_cast<uint64_t>(insn.imm) << insn.shift & mask);
        }
        break;
      case a64_op::move:
        result = value(insn.rm);
        break;
      case a64_op::load_slot:
        if (const std::optional<uint64_t> base = value(insn.rn);
            base && read_slots && *base + static_cast<uint64_t>(insn.imm) <= 0xFFFFFFFFu) {
          const uint32_t slot = static_cast<uint32_t>(*base + static_cast<uint64_t>(insn.imm));
          if (insn.size == 8)
            result = image.read64(slot);
          else if (const std::optional<uint32_t> word = image.read32(slot))
            result = *word;
        }
        break;
      default:
        break;
    }
    for (int r = 0; r < 31; ++r)
      if (insn.written & (1u << r))
        registers[static_cast<size_t>(r)].reset();
    if (result && insn.rd >= 0 && insn.rd < 31)
      registers[static_cast<size_t>(insn.rd)] = result;
  }

  void forget() { registers.fill(std::nullopt); }

  std::optional<uint64_t> operator[](int reg) const {
    return reg >= 0 && reg < 31 ? registers[static_cast<size_t>(reg)] : std::nullopt;
  }

 private:
  const Image &image;
  bool read_slots;
  std::array<std::optional<uint64_t>, 31> registers;
};

class aarch64_set final : public InstructionSet {
 public:
  std::optional<Instruction> decode(const Image &image, uint32_t ea) const override {
    return a64_format(image, ea);
  }

  // A word that does not decode is one "(bad)" entry; an unaligned start
  // is filled up to the next instruction boundary by one.
  std::vector<Instruction> disassemble(const Image &image, uint32_t start,
                                       uint32_t end) const override {
    std::vector<Instruction> listing;
    for (uint64_t ea = start; ea < end;) {
      size_t available = 0;
      if (!image.code_at(static_cast<uint32_t>(ea), &available))
        break;
      if (std::optional<Instruction> insn = a64_format(image, static_cast<uint32_t>(ea))) {
        listing.push_back(std::move(*insn));
        ea += 4;
        continue;
      }
      const uint64_t length = std::min<uint64_t>({4 - ea % 4, available});
      listing.push_back({static_cast<uint32_t>(ea), static_cast<uint8_t>(length), "(bad)", {}});
      ea += length;
    }
    return listing;
  }

  FunctionFlow flow(const Image &image, const ImageFunction &function, bool no_external_blocks,
                    FlowQuestions *asked) const override {
    return a64_analyze_function(image, function, no_external_blocks, asked);
  }

  // `adrp x16, page; ldr x17, [x16, #off]; add x16, x16, #off; br x17`, after
  // a landing pad or a nop.
  std::optional<uint32_t> plt_stub_slot(const Image &image, uint32_t ea) const override {
    a64_instruction insn;
    if (a64_decode(image, ea, insn) && insn.op == a64_op::nop)
      ea += 4;
    a64_instruction page, load, add, jump;
    if (!a64_decode(image, ea, page) || !a64_decode(image, ea + 4, load) ||
        !a64_decode(image, ea + 8, add) || !a64_decode(image, ea + 12, jump))
      return std::nullopt;
    if (page.op != a64_op::adrp || !page.target || load.op != a64_op::load_slot || load.size != 8 ||
        load.rn != page.rd || jump.transfer != a64_transfer::indirect_jump ||
        jump.rn != load.rd)
      return std::nullopt;
    const uint64_t slot = uint64_t{*page.target} + static_cast<uint64_t>(load.imm);
    return slot <= 0xFFFFFFFFu ? std::optional<uint32_t>(static_cast<uint32_t>(slot))
                               : std::nullopt;
  }

  Transfer transfer(const Image &image, const Instruction &instruction) const override {
    Transfer found;
    a64_instruction insn;
    if (!a64_decode(image, instruction.address, insn))
      return found;
    if (insn.transfer == a64_transfer::call && insn.target && *insn.target != insn.end())
      found.call = insn.target;
    found.jump = insn.transfer == a64_transfer::jump;
    return found;
  }

  size_t padding_length(const Image &image, uint32_t ea) const override {
    const std::optional<uint32_t> word = ea % 4 == 0 ? image.read32(ea) : std::nullopt;
    size_t available = 0;
    return word && *word == nop_word && image.code_at(ea, &available) ? 4 : 0;
  }

  // Every instruction is 4-byte aligned and call-frame records open at their
  // routine's first instruction: no record starts on filler to be skipped.
  uint32_t function_alignment() const override { return 4; }

  uint32_t patch_prologue_before(const Image &, uint32_t) const override { return 0; }

  // x0 at the `bl` to __libc_start_main (its PLT stub or the function), set by
  // `adrp`/`add`, by `adrp` and a load of the GOT slot that the file fills
  // with main's address (PIE), or by `movz`/`movk`; where x0 holds a wrapper
  // that is one `b` after a nop, its target.
  std::optional<uint32_t> main_argument(const Image &image) const override {
    register_values values(image, true);
    uint32_t ea = image.entry;
    a64_instruction insn;
    for (int step = 0; step < entry_instruction_limit; ++step, ea += 4) {
      if (!a64_decode(image, ea, insn))
        return std::nullopt;
      if (insn.transfer == a64_transfer::call &&
          calls_libc_start_main(image, insn.target, std::nullopt)) {
        const std::optional<uint64_t> main = values[0];
        size_t room = 0;
        if (!main || *main > 0xFFFFFFFFu || !image.code_at(static_cast<uint32_t>(*main), &room))
          return std::nullopt;
        // glibc's start routine outside PIE passes __wrap_main: a nop (or a
        // landing pad) and `b main`.
        uint32_t wrapper = static_cast<uint32_t>(*main);
        a64_instruction first;
        if (a64_decode(image, wrapper, first) && first.op == a64_op::nop)
          wrapper += 4;
        if (a64_decode(image, wrapper, first) && first.transfer == a64_transfer::jump &&
            first.target && image.code_at(*first.target, &room))
          return first.target;
        return static_cast<uint32_t>(*main);
      }
      if (insn.transfer != a64_transfer::next && insn.transfer != a64_transfer::call)
        return std::nullopt;
      values.step(insn);
    }
    return std::nullopt;
  }

  // bl is a call of its target; b, b.cond, cbz, cbnz, tbz and tbnz a jump to
  // theirs; an address that adr, adrp and add, or a load from a page that
  // adrp set, names is a read of it.
  void references(const Image &image, const FunctionFlow &flow, std::vector<CodeReference> &out,
                  std::vector<uint32_t> &indirect_jumps) const override {
    register_values values(image, false);
    a64_instruction insn;
    uint32_t last_end = 0;
    for (const Instruction &instruction : flow.instructions) {
      if (!a64_decode(image, instruction.address, insn))
        continue;
      if (instruction.address != last_end)
        values.forget();  // another block: nothing carries over
      last_end = instruction.end();
      if (insn.transfer == a64_transfer::call && insn.target)
        out.push_back({*insn.target, insn.address, CodeReference::Kind::call});
      else if ((insn.transfer == a64_transfer::jump ||
                insn.transfer == a64_transfer::conditional) &&
               insn.target)
        out.push_back({*insn.target, insn.address, CodeReference::Kind::jump});
      else if (insn.transfer == a64_transfer::indirect_jump)
        indirect_jumps.push_back(insn.address);
      std::optional<uint64_t> named;
      if (insn.op == a64_op::adr)
        named = insn.target;
      else if ((insn.op == a64_op::add_imm || insn.op == a64_op::load_slot) && values[insn.rn])
        named = *values[insn.rn] + static_cast<uint64_t>(insn.imm);
      if (named && *named <= 0xFFFFFFFFu)
        out.push_back({static_cast<uint32_t>(*named), insn.address, CodeReference::Kind::read});
      values.step(insn);
    }
  }
};

}  // namespace

const InstructionSet &aarch64_instruction_set() {
  static const aarch64_set set;
  return set;
}

}  // namespace sim
