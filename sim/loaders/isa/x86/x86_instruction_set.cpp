// x86's answers to the questions of the image reader, function discovery and
// the cross references (see InstructionSet); decoding, text and flow are
// x86_flow.cpp's.
#include "x86_instruction_set.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>

#include "noreturn_names.hpp"
#include "x86_code_shapes.hpp"
#include "x86_flow.hpp"
#include "x86_listing.hpp"
#include "x86_operations.hpp"
#include "x86_path_facts.hpp"
#include "x86_text.hpp"

namespace sim {

namespace {

// How far the entry's code is followed looking for the call to
// __libc_start_main; every known start routine makes it within a few dozen.
constexpr int entry_instruction_limit = 40;

// `mov edi, edi; push ebp; mov ebp, esp`, which Windows code opens with so that
// a patch can overwrite it; some compilers open the frame record after it.
constexpr uint32_t hot_patch_prologue_size = 5;

void init_decoder(ZydisDecoder &decoder, const Image &image) {
  if (image.bitness == 64)
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
}

int32_t read_rel32(const uint8_t *bytes) {
  return static_cast<int32_t>(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                              uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// Whether the call at `code` goes through __libc_start_main's GOT slot or PLT
// stub: `call rel32`, `call [rip+disp32]` (x86-64), `call [disp32]` or `call
// [ebx+disp32]` (i386, ebx holding the GOT base).
bool calls_start_main_at(const Image &image, const Instruction &call, const uint8_t *code) {
  if (call.length == 5 && code[0] == 0xE8)
    return calls_libc_start_main(image, call.end() + static_cast<uint32_t>(read_rel32(code + 1)),
                                 std::nullopt);
  if (call.length != 6 || code[0] != 0xFF)
    return false;
  const uint32_t disp = static_cast<uint32_t>(read_rel32(code + 2));
  if (code[1] == 0x15)
    return calls_libc_start_main(image, std::nullopt,
                                 image.bitness == 64 ? call.end() + disp : disp);
  if (code[1] == 0x93 && image.bitness == 32)
    return calls_libc_start_main(image, std::nullopt, image.got_base() + disp);
  return false;
}

// The last value pushed on i386, where it is a constant: `push imm32`, `mov
// reg, imm32` (either encoding) then `push reg`, or `push [ebx+disp32]` reading a GOT slot that
// the file fills with the address (PIE, where ebx holds the GOT base).
void track_i386_argument(const Image &image, const uint8_t *code, uint8_t length,
                         std::optional<uint32_t> (&registers)[8],
                         std::optional<uint32_t> &argument) {
  if (length == 5 && code[0] >= 0xB8 && code[0] <= 0xBF)
    registers[code[0] - 0xB8] = static_cast<uint32_t>(read_rel32(code + 1));
  else if (length == 6 && code[0] == 0xC7 && (code[1] & 0xF8) == 0xC0)
    registers[code[1] & 7] = static_cast<uint32_t>(read_rel32(code + 2));
  else if (length == 5 && code[0] == 0x68)
    argument = static_cast<uint32_t>(read_rel32(code + 1));
  else if (length == 1 && code[0] >= 0x50 && code[0] <= 0x57)
    argument = registers[code[0] - 0x50];
  else if (length == 6 && code[0] == 0xFF && code[1] == 0xB3)
    argument = image.read32(image.got_base() + static_cast<uint32_t>(read_rel32(code + 2)));
  else if (code[0] == 0x6A || (code[0] == 0xFF && length >= 2 && ((code[1] >> 3) & 7) == 6))
    argument.reset();
}

// The address a RIP-relative or absolute memory operand names, if it does.
bool memory_address(const decoded_instruction &d, const ZydisDecodedOperand &op, uint32_t &ea) {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE ||
      !op.mem.disp.has_displacement)
    return false;
  if (op.mem.base != ZYDIS_REGISTER_NONE && op.mem.base != ZYDIS_REGISTER_RIP &&
      op.mem.base != ZYDIS_REGISTER_EIP)
    return false;
  if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
    return false;  // thread-local: an offset, not an address of the image
  ZyanU64 address = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.address, &address)) ||
      address > 0xFFFFFFFFu)
    return false;
  ea = static_cast<uint32_t>(address);
  return true;
}

class x86_set final : public InstructionSet {
 public:
  std::optional<Instruction> decode(const Image &image, uint32_t ea) const override {
    return x86::decode_at(image, ea);
  }

  // `mov REG, [esp]; ret`: the return address, which position-independent
  // i386 code adds the distance to its GOT to.
  std::optional<std::string> routine_name(const Image &image, uint32_t start) const override {
    size_t available = 0;
    const uint8_t *code = image.code_at(start, &available);
    if (image.bitness != 32 || code == nullptr || available < 4 || code[0] != 0x8b ||
        code[2] != 0x24 || code[3] != 0xc3 || (code[1] & 0xc7) != 0x04 || code[1] == 0x24)
      return std::nullopt;
    static const char *const registers[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    return std::string("__x86.get_pc_thunk.") + registers[(code[1] >> 3) & 7];
  }

  std::vector<Instruction> disassemble(const Image &image, uint32_t start,
                                       uint32_t end) const override {
    return x86::disassemble_range(image, start, end);
  }

  FunctionFlow flow(const Image &image, const ImageFunction &function, bool no_external_blocks,
                    FlowQuestions *asked) const override {
    return x86::analyze_function(image, function, no_external_blocks, asked);
  }

  // `jmp [rip+d]` (x86-64), `jmp [d]` (i386, fixed address) or `jmp [reg+d]`
  // (i386, reg holding the GOT), after an endbr or a nop.
  std::optional<uint32_t> plt_stub_slot(const Image &image, uint32_t ea) const override {
    const uint32_t got_base = image.got_base();
    ZydisDecoder decoder;
    init_decoder(decoder, image);
    for (int step = 0; step < 3; ++step) {
      size_t available = 0;
      const uint8_t *code = image.code_at(ea, &available);
      ZydisDecodedInstruction insn;
      ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
      if (!code || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &insn, ops)))
        return std::nullopt;
      if (insn.mnemonic == ZYDIS_MNEMONIC_ENDBR32 || insn.mnemonic == ZYDIS_MNEMONIC_ENDBR64 ||
          insn.mnemonic == ZYDIS_MNEMONIC_NOP) {
        ea += insn.length;
        continue;
      }
      if (insn.mnemonic != ZYDIS_MNEMONIC_JMP || ops[0].type != ZYDIS_OPERAND_TYPE_MEMORY)
        return std::nullopt;
      const ZydisDecodedOperandMem &mem = ops[0].mem;
      const uint64_t disp = mem.disp.has_displacement ? static_cast<uint64_t>(mem.disp.value) : 0;
      if (mem.index != ZYDIS_REGISTER_NONE)
        return std::nullopt;
      if (mem.base == ZYDIS_REGISTER_RIP)
        return static_cast<uint32_t>(ea + insn.length + disp);
      if (mem.base == ZYDIS_REGISTER_NONE)
        return static_cast<uint32_t>(disp);
      if (image.bitness == 32)
        return static_cast<uint32_t>(got_base + disp);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // `call rel32` (`bnd call` carries an F2 prefix before the same encoding);
  // `jmp rel32` and `jmp rel8`.
  Transfer transfer(const Image &image, const Instruction &instruction) const override {
    Transfer found;
    size_t available = 0;
    const uint8_t *code = image.code_at(instruction.address, &available);
    if (!code || available < instruction.length)
      return found;
    // `bnd call` carries an F2 prefix before the same encoding, the linker's
    // `addr32 call` (a GOT load relaxed) a 67.
    const size_t opcode =
        instruction.length == 6 && (code[0] == 0xF2 || code[0] == 0x67) ? 1 : 0;
    if (instruction.length == 5 + opcode && code[opcode] == 0xE8) {
      const uint32_t target =
          instruction.end() + static_cast<uint32_t>(read_rel32(code + opcode + 1));
      if (target != instruction.end())
        found.call = target;
    }
    found.jump = code[opcode] == 0xE9 || code[opcode] == 0xEB;
    return found;
  }

  // The nop forms and int3 that assemblers and compilers lay between functions.
  size_t padding_length(const Image &image, uint32_t ea) const override {
    size_t available = 0;
    const uint8_t *code = image.code_at(ea, &available);
    if (!code)
      return 0;
    // Only the length is needed: no operands, no text (the gap scan asks at
    // every byte that no function holds).
    ZydisDecoder decoder;
    init_decoder(decoder, image);
    ZydisDecodedInstruction decoded;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code,
                                                     std::min<size_t>(available, 0xFFFFFFFFu - ea),
                                                     &decoded)))
      return 0;
    const uint8_t length = decoded.length;
    size_t at = 0;
    while (at + 1 < length && (code[at] == 0x66 || code[at] == 0x2E))
      ++at;
    const uint8_t opcode = code[at];
    bool filler = opcode == 0x90 || opcode == 0xCC ||
                  (opcode == 0x0F && at + 1 < length && code[at + 1] == 0x1F);
    // i386 `lea esi, [esi+0]` and `lea edi, [edi+0]` in their several lengths.
    if (image.bitness == 32 && opcode == 0x8D && at + 1 < length) {
      const uint8_t modrm = code[at + 1], reg = (modrm >> 3) & 7, rm = modrm & 7;
      const bool same = rm == reg || (rm == 4 && at + 2 < length &&
                                      (code[at + 2] & 7) == reg && ((code[at + 2] >> 3) & 7) == 4);
      bool zero = true;
      for (size_t i = at + 2 + (rm == 4 ? 1 : 0); i < length; ++i)
        zero = zero && code[i] == 0;
      filler = (reg == 6 || reg == 7) && (modrm >> 6) != 3 && same && zero;
    }
    return filler ? length : 0;
  }

  uint32_t function_alignment() const override { return 16; }

  std::optional<uint32_t> taken_code_address(const Image &image,
                                             const Instruction &instruction) const override {
    return x86::taken_code_address(image, instruction);
  }

  std::vector<uint32_t> based_code_addresses(const Image &image,
                                             const FunctionFlow &flow) const override {
    return x86::got_relative_code_addresses(image, flow);
  }

  bool opens_like_a_routine(const Image &image, uint32_t ea) const override {
    return x86::opens_like_a_routine(image, ea);
  }

  ExitKind exit_kind(const Image &image, uint32_t ea, uint8_t *length) const override {
    return x86::exit_kind(image, ea, length);
  }

  bool flow_looks_compiled(const Image &image, const FunctionFlow &flow) const override {
    return x86::flow_looks_compiled(image, flow);
  }

  uint32_t patch_prologue_before(const Image &image, uint32_t ea) const override {
    static const uint8_t prologue[hot_patch_prologue_size] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC};
    uint8_t bytes[hot_patch_prologue_size];
    const bool follows = image.bitness == 32 && ea >= hot_patch_prologue_size &&
                         image.read(ea - hot_patch_prologue_size, bytes, sizeof bytes) &&
                         std::equal(bytes, bytes + sizeof bytes, prologue);
    return follows ? hot_patch_prologue_size : 0;
  }

  // x86-64 `mov rdi, imm32` or `lea rdi, [rip+disp32]`; i386 a last push of
  // `imm32`, of a register loaded by `mov reg, imm32`, or of `[ebx+disp32]`.
  std::optional<uint32_t> main_argument(const Image &image) const override {
    std::optional<uint32_t> argument;
    std::optional<uint32_t> registers[8];
    uint32_t ea = image.entry;
    for (int step = 0; step < entry_instruction_limit; ++step) {
      const std::optional<Instruction> instruction = x86::decode_at(image, ea);
      size_t available = 0;
      const uint8_t *code = image.code_at(ea, &available);
      if (!instruction || !code || available < instruction->length)
        return std::nullopt;
      const uint8_t length = instruction->length;
      if (image.bitness == 64 && length == 7 && code[0] == 0x48 &&
          ((code[1] == 0xC7 && code[2] == 0xC7) || (code[1] == 0x8D && code[2] == 0x3D))) {
        const uint32_t value = static_cast<uint32_t>(read_rel32(code + 3));
        argument = code[1] == 0xC7 ? value : instruction->end() + value;
      } else if (image.bitness == 32) {
        track_i386_argument(image, code, length, registers, argument);
      }
      const bool is_call =
          code[0] == 0xE8 || (code[0] == 0xFF && length >= 2 && ((code[1] >> 3) & 7) == 2);
      // Other calls (the PIC thunk) come and go; the start routine never leaves otherwise.
      if (is_call && calls_start_main_at(image, *instruction, code)) {
        size_t room = 0;
        return argument && image.code_at(*argument, &room) ? argument : std::nullopt;
      }
      if (code[0] == 0xC3 || code[0] == 0xF4 || code[0] == 0xE9 || code[0] == 0xEB)
        return std::nullopt;
      ea = instruction->end();
    }
    return std::nullopt;
  }

  std::unique_ptr<analysis::InstructionFacts> loop_operations(const Image &image) const override {
    return x86_instruction_facts(image);
  }

  // A direct call is a call of its target, a direct jump or conditional jump
  // a jump; a RIP-relative or absolute memory operand (a `lea` of one
  // included, and `call [slot]` of the slot) is a read of its address, and
  // so is an immediate that holds a function's start (code_immediate).
  void references(const Image &image, const FunctionFlow &flow, std::vector<CodeReference> &out,
                  std::vector<uint32_t> &indirect_jumps) const override {
    ZydisDecoder decoder;
    init_decoder(decoder, image);
    decoded_instruction d;
    for (const Instruction &insn : flow.instructions) {
      size_t available = 0;
      const uint8_t *code = image.code_at(insn.address, &available);
      if (!code)
        continue;
      d.address = insn.address;
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(
              &decoder, code, std::min<size_t>(available, insn.length), &d.insn, d.ops)))
        continue;
      if (const std::optional<uint32_t> target = branch_target(d))
        out.push_back({*target, insn.address,
                       d.insn.meta.category == ZYDIS_CATEGORY_CALL ? CodeReference::Kind::call
                                                                   : CodeReference::Kind::jump});
      else if (d.insn.mnemonic == ZYDIS_MNEMONIC_JMP)
        indirect_jumps.push_back(insn.address);
      for (uint8_t i = 0; i < d.insn.operand_count_visible; ++i) {
        uint32_t ea = 0;
        if (memory_address(d, d.ops[i], ea))
          out.push_back({ea, insn.address, CodeReference::Kind::read});
        else if (const std::optional<uint32_t> code = code_immediate(image, d, d.ops[i]))
          out.push_back({*code, insn.address, CodeReference::Kind::read});
      }
    }
  }
};

}  // namespace

const InstructionSet &x86_instruction_set() {
  static const x86_set set;
  return set;
}

}  // namespace sim
