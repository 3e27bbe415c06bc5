/*
 * Reads x86 and x86-64 machine code from an image to judge whether bytes or a whole flow look like
 * a compiled routine, how an instruction leaves its block, and which code addresses are taken as
 * values. The judgements on single instructions and on flows decode with Zydis, while the address
 * collectors and the test of a routine's opening match raw opcode bytes. The flow check walks the
 * blocks from the entry, carrying a stack depth and a frame flag, and rejects the flow at the
 * first contradiction. No state outlives a call.
 */
#include "x86_code_shapes.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace sim::x86 {

namespace {

// Reads four bytes without a bounds check, so the caller must have checked the length. Widening to
// unsigned before the shift keeps a high top byte from overflowing a signed int.
int32_t read_le32(const uint8_t *bytes) {
  return static_cast<int32_t>(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
                              uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

struct decoded {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

bool decode(const Image &image, uint32_t ea, decoded &out) {
  size_t available = 0;
  const uint8_t *code = image.code_at(ea, &available);
  if (!code)
    return false;
  // Keeps the end of a decoded instruction at or below 0xFFFFFFFF, so that address plus length
  // does not wrap in 32 bits.
  available = std::min<size_t>(available, 0xFFFFFFFFu - ea);
  ZydisDecoder decoder;
  if (image.bitness == 64)
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &out.insn, out.ops));
}

// Takes 64 bits so that a computed address past the 32-bit range, or a negative sum wrapped to a
// huge value, is refused rather than truncated into a plausible one.
bool is_code(const Image &image, uint64_t ea) {
  if (ea > 0xFFFFFFFFu)
    return false;
  const Segment *segment = image.segment_at(static_cast<uint32_t>(ea));
  return segment && segment->executable;
}

// Prefixes that may stand before the opcodes read here: operand size, REX.
size_t skip_prefixes(const uint8_t *code, size_t length, int bitness, bool *wide, bool *narrow) {
  size_t at = 0;
  *wide = *narrow = false;
  while (at < length && code[at] == 0x66) {
    *narrow = true;
    ++at;
  }
  // Only in 64-bit code are 0x40 to 0x4F a REX prefix; in 32-bit code they are whole inc and dec
  // instructions. Bit 3 is REX.W, so 0x48 sets wide and 0x41 does not.
  if (bitness == 64 && at < length && (code[at] & 0xF0) == 0x40) {
    *wide = (code[at] & 0x08) != 0;
    ++at;
  }
  return at;
}

bool bytes_are(const Image &image, uint32_t ea, std::initializer_list<uint8_t> want) {
  uint8_t bytes[16];
  // False also when the bytes cannot all be read, so a pattern that runs past the readable bytes
  // does not match.
  if (want.size() > sizeof bytes || !image.read(ea, bytes, want.size()))
    return false;
  return std::memcmp(bytes, want.begin(), want.size()) == 0;
}

bool is_stack_pointer(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_ESP || reg == ZYDIS_REGISTER_RSP;
}

// What the instruction does to the stack depth, in bytes pushed; nothing
// when the stack pointer is set to a value the walk does not know.
std::optional<int64_t> stack_change(const decoded &d, int word) {
  const ZydisDecodedOperand &first = d.ops[0];
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
      return d.insn.operand_width / 8;
    case ZYDIS_MNEMONIC_POP:
      return -int64_t(d.insn.operand_width / 8);
    case ZYDIS_MNEMONIC_PUSHFD:
    case ZYDIS_MNEMONIC_PUSHFQ:
      return word;
    case ZYDIS_MNEMONIC_POPFD:
    case ZYDIS_MNEMONIC_POPFQ:
      return -word;
    case ZYDIS_MNEMONIC_PUSHAD:
      return 32;
    case ZYDIS_MNEMONIC_POPAD:
      return -32;
    case ZYDIS_MNEMONIC_CALL:
      // `call` to the next instruction leaves its return address pushed.
      return first.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && first.imm.value.s == 0
                 ? std::optional<int64_t>(word)
                 : std::optional<int64_t>(0);
    // The depth then depends on the frame pointer, which is not tracked.
    case ZYDIS_MNEMONIC_LEAVE:
      return std::nullopt;
    default:
      break;
  }
  const bool writes_sp = first.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                         is_stack_pointer(first.reg.value) &&
                         (first.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE);
  // Instructions that leave the stack pointer alone, or change it only implicitly and are not
  // listed above, count as no change.
  if (!writes_sp)
    return 0;
  const ZydisDecodedOperand &second = d.ops[1];
  const bool immediate = second.type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
  // Subtracting grows the stack, so `sub esp, 28` gives 28 and `add esp, 28` gives -28. Aligning
  // with `and`, or subtracting a register, falls through to unknown.
  if (d.insn.mnemonic == ZYDIS_MNEMONIC_SUB && immediate)
    return second.imm.value.s;
  if (d.insn.mnemonic == ZYDIS_MNEMONIC_ADD && immediate)
    return -second.imm.value.s;
  return std::nullopt;
}

bool is_frame_pointer(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_EBP || reg == ZYDIS_REGISTER_RBP;
}

// `mov ebp, esp`: the frame pointer set from the stack pointer.
bool sets_frame(const decoded &d) {
  return d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
         is_frame_pointer(d.ops[0].reg.value) && d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
         is_stack_pointer(d.ops[1].reg.value);
}

// `leave`, `mov esp, ebp`, `lea esp, [ebp+disp]`: the stack pointer restored
// from the frame pointer.
bool restores_frame(const decoded &d) {
  if (d.insn.mnemonic == ZYDIS_MNEMONIC_LEAVE)
    return true;
  const ZydisDecodedOperand &to = d.ops[0], &from = d.ops[1];
  if (to.type != ZYDIS_OPERAND_TYPE_REGISTER || !is_stack_pointer(to.reg.value))
    return false;
  if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV)
    return from.type == ZYDIS_OPERAND_TYPE_REGISTER && is_frame_pointer(from.reg.value);
  // An index register would make the result more than a fixed distance from the frame, so that
  // form does not count.
  return d.insn.mnemonic == ZYDIS_MNEMONIC_LEA && from.type == ZYDIS_OPERAND_TYPE_MEMORY &&
         is_frame_pointer(from.mem.base) && from.mem.index == ZYDIS_REGISTER_NONE;
}

}  // namespace

// The caller gets true only if each block reached from block 0 passes. As an example on i386,
// `push ebx; sub esp, 28; add esp, 28; pop ebx` takes the depth through 4, 32, 4 and 0; one more
// pop gives -4 and the flow is rejected.
bool flow_looks_compiled(const Image &image, const FunctionFlow &flow) {
  // The walk starts at block 0, which must therefore exist.
  if (flow.own_block_count == 0)
    return false;
  const int word = image.bitness / 8;
  // Each own block is walked once, with the state of the first path that
  // reaches it; an explicit stack.
  std::vector<char> seen(static_cast<size_t>(flow.own_block_count), 0);
  // A path's state: the depth (none once unknown) and whether it set a frame.
  struct path_state {
    std::optional<int64_t> depth;
    bool framed = false;
  };
  std::vector<std::pair<int, path_state>> work{{0, path_state{int64_t{0}, false}}};
  // The bisection relies on flow.instructions being ascending by address.
  auto first_instruction = [&](uint32_t start) {
    return std::lower_bound(
        flow.instructions.begin(), flow.instructions.end(), start,
        [](const Instruction &i, uint32_t ea) { return i.address < ea; });
  };
  while (!work.empty()) {
    auto [block, state] = work.back();
    work.pop_back();
    // A block may be queued by several predecessors before it is first walked; the later entries
    // are dropped here, which also ends loops.
    if (seen[static_cast<size_t>(block)])
      continue;
    seen[static_cast<size_t>(block)] = 1;
    // A reference, so that the state handed to the successors below carries the depth at the
    // block's end.
    std::optional<int64_t> &now = state.depth;
    const FlowBlock &b = flow.blocks[static_cast<size_t>(block)];
    for (auto i = first_instruction(b.start); i != flow.instructions.end() && i->address < b.end;
         ++i) {
      decoded d;
      if (implausible_instruction(image, i->address) || !decode(image, i->address, d))
        return false;
      // Restoring a frame that this path never set up: the epilogue of
      // another routine's body.
      if (restores_frame(d) && !state.framed)
        return false;
      // Set after the check above and kept for the rest of the path, even past the `leave` that
      // ends the frame.
      state.framed = state.framed || sets_frame(d);
      // Once unknown, the depth stays unknown along this path and no later pop is judged; the
      // frame and plausibility checks go on.
      if (now) {
        const std::optional<int64_t> change = stack_change(d, word);
        now = change ? std::optional<int64_t>(*now + *change) : std::nullopt;
        // Below the return address: it pops what its caller pushed.
        if (now && *now < 0)
          return false;
      }
    }
    // External blocks are numbered from own_block_count up and belong to other code, so they are
    // not walked.
    for (const int next : b.successors)
      if (next < flow.own_block_count && !seen[static_cast<size_t>(next)])
        work.emplace_back(next, state);
  }
  return true;
}

std::optional<uint32_t> taken_code_address(const Image &image, const Instruction &instruction) {
  size_t available = 0;
  const uint8_t *code = image.code_at(instruction.address, &available);
  const size_t length = instruction.length;
  // The shortest forms read below, `push imm32` and `mov reg, imm32`, take five bytes.
  if (!code || available < length || length < 5)
    return std::nullopt;
  bool wide = false, narrow = false;
  const size_t at = skip_prefixes(code, length, image.bitness, &wide, &narrow);
  // With the operand-size prefix the immediate is 16 bits wide and cannot hold an address.
  if (at >= length || narrow)
    return std::nullopt;
  const uint8_t opcode = code[at];
  uint64_t value = 0;
  size_t absolute_at = 0;  // where an absolute address lies in the instruction; 0: none
  // `lea`, with the length check making sure that the displacement ends the instruction. On x86-64
  // it counts from the next instruction: seven bytes at 0x401000 with displacement 0x1F9 give
  // 0x401200. No absolute field is noted then, as such an address needs no relocation.
  if (opcode == 0x8D && at + 6 == length && (code[at + 1] & 0xC7) == 0x05) {
    // mod 00, r/m 101: RIP-relative on x86-64, an absolute address on i386.
    const int32_t disp = read_le32(code + at + 2);
    value = image.bitness == 64 ? uint64_t(instruction.end()) + int64_t(disp)
                                : uint64_t(static_cast<uint32_t>(disp));
    absolute_at = image.bitness == 64 ? 0 : at + 2;
  } else if (opcode >= 0xB8 && opcode <= 0xBF && at + 5 == length) {
    value = static_cast<uint32_t>(read_le32(code + at + 1));
    absolute_at = at + 1;
  } else if (opcode >= 0xB8 && opcode <= 0xBF && wide && at + 9 == length) {
    // `mov reg, imm64`: the upper half must be zero, as the image's addresses have 32 bits.
    if (read_le32(code + at + 5) != 0)
      return std::nullopt;
    value = static_cast<uint32_t>(read_le32(code + at + 1));
    absolute_at = at + 1;
  } else if (opcode == 0x68 && at + 5 == length) {
    value = static_cast<uint32_t>(read_le32(code + at + 1));
    absolute_at = at + 1;
  } else if (opcode == 0xC7 && at + 1 < length && ((code[at + 1] >> 3) & 7) == 0) {
    // With REX.W the immediate is sign-extended: an address below 2 GiB.
    const int32_t imm = read_le32(code + length - 4);
    if (wide && imm < 0)
      return std::nullopt;
    value = static_cast<uint32_t>(imm);
    absolute_at = length - 4;
  } else {
    return std::nullopt;
  }
  if (value > 0xFFFFFFFFu || !is_code(image, value))
    return std::nullopt;
  // In an image that moves at load, an address that no relocation sets is a number.
  if (absolute_at != 0 && image.relocates_absolute_addresses) {
    // A relocation is listed under the address of the field it patches, not of the instruction:
    // for a `push imm32` at 0x1000 that is 0x1001. The bisection needs code_pointers ascending by
    // that address.
    const uint32_t where = instruction.address + static_cast<uint32_t>(absolute_at);
    const auto relocated = std::lower_bound(
        image.code_pointers.begin(), image.code_pointers.end(), where,
        [](const CodePointer &pointer, uint32_t ea) { return pointer.at < ea; });
    if (relocated == image.code_pointers.end() || relocated->at != where)
      return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Follows the usual setup of the GOT register: get the program counter by a thunk call or by
// `call` next and `pop`, then add the distance to the GOT. For a pop at 0x1005 and a GOT at 0x3000
// the add must hold 0x1FFB. After that each `lea` with a 32-bit displacement from that register is
// a candidate. Results are in flow order and may repeat.
std::vector<uint32_t> got_relative_code_addresses(const Image &image, const FunctionFlow &flow) {
  std::vector<uint32_t> taken;
  const uint32_t got = image.got_base();
  if (image.bitness != 32 || got == 0)
    return taken;
  constexpr int none = -1;
  int got_register = none;
  int pc_register = none;  // holds pc_value, set by the instruction before this one
  uint32_t pc_value = 0, pc_set_end = 0;
  bool called_next = false;  // the instruction before is a call of this one
  for (const Instruction &insn : flow.instructions) {
    size_t available = 0;
    const uint8_t *code = image.code_at(insn.address, &available);
    // The setup counts only when its instructions touch: after a gap, which another block or
    // undecoded bytes may leave, the remembered program counter is not used.
    const bool adjacent = insn.address == pc_set_end;
    const bool after_call_next = called_next && adjacent;
    const int pc_before = adjacent ? pc_register : none;
    // Cleared before the instruction is looked at, so that a program counter lasts for just the
    // next instruction; pc_before holds the old one for the `add` test.
    pc_register = none;
    called_next = false;
    pc_set_end = insn.end();
    if (!code || available < insn.length)
      continue;
    if (insn.length == 5 && code[0] == 0xE8) {
      const uint32_t target = insn.end() + static_cast<uint32_t>(read_le32(code + 1));
      uint8_t thunk[4];
      if (target == insn.end()) {
        called_next = true;
      } else if (image.read(target, thunk, sizeof thunk) && thunk[0] == 0x8B &&
                 (thunk[1] & 0xC7) == 0x04 && thunk[2] == 0x24 && thunk[3] == 0xC3) {
        pc_register = (thunk[1] >> 3) & 7;  // mov REG, [esp]; ret
        pc_value = insn.end();
      }
    } else if (insn.length == 1 && (code[0] & 0xF8) == 0x58 && after_call_next) {
      pc_register = code[0] & 7;  // pop REG: the address of the pop itself
      pc_value = insn.address;
    } else if (insn.length == 6 && code[0] == 0x81 && (code[1] & 0xF8) == 0xC0 &&
               (code[1] & 7) == pc_before &&
               pc_value + static_cast<uint32_t>(read_le32(code + 2)) == got) {
      // The sum equalled the GOT's address, so this register is taken as its base until another
      // such add names a different one.
      got_register = pc_before;  // add REG, imm32
    } else if (got_register != none && insn.length == 6 && code[0] == 0x8D &&
               (code[1] >> 6) == 2 && (code[1] & 7) == got_register) {
      // The displacement is signed, since code commonly lies below the GOT; the sum is kept in 64
      // bits for is_code to check.
      const uint64_t value = uint64_t(got) + int64_t(read_le32(code + 2));
      if (is_code(image, value))
        taken.push_back(static_cast<uint32_t>(value));
    }
  }
  return taken;
}

bool opens_like_a_routine(const Image &image, uint32_t ea) {
  // `endbr64` and `endbr32`, the landing marks of indirect branches; either is enough in both
  // modes.
  if (bytes_are(image, ea, {0xF3, 0x0F, 0x1E, 0xFA}) || bytes_are(image, ea, {0xF3, 0x0F, 0x1E, 0xFB}))
    return true;
  if (bytes_are(image, ea, {0x8B, 0xFF}))
    ea += 2;  // the hot-patch `mov edi, edi`
  if (image.bitness == 32) {
    // `push ebp; mov ebp, esp` in its two encodings, then `sub esp` with an 8-bit or a 32-bit
    // immediate.
    if (bytes_are(image, ea, {0x55, 0x89, 0xE5}) || bytes_are(image, ea, {0x55, 0x8B, 0xEC}) ||
        bytes_are(image, ea, {0x83, 0xEC}) || bytes_are(image, ea, {0x81, 0xEC}))
      return true;
    // mov eax, imm32; call: the stack probe of a large frame.
    uint8_t probe[6];
    if (image.read(ea, probe, sizeof probe) && probe[0] == 0xB8 && probe[5] == 0xE8)
      return true;
    // push of a callee-saved register (ebx, esi, edi, ebp), then another push or sub esp.
    uint8_t two[3];
    // One push alone is too common inside a body, so the next instruction must go on with the
    // prologue.
    if (image.read(ea, two, sizeof two) && (two[0] == 0x53 || two[0] == 0x55 || two[0] == 0x56 ||
                                            two[0] == 0x57))
      return (two[1] >= 0x50 && two[1] <= 0x57) || (two[1] == 0x83 && two[2] == 0xEC);
    return false;
  }
  if (bytes_are(image, ea, {0x55, 0x48, 0x89, 0xE5}) || bytes_are(image, ea, {0x48, 0x83, 0xEC}) ||
      bytes_are(image, ea, {0x48, 0x81, 0xEC}))
    return true;
  uint8_t bytes[3];
  if (!image.read(ea, bytes, sizeof bytes))
    return false;
  // push rbx/rbp/r12..r15, then another push or sub rsp.
  const bool push = bytes[0] == 0x53 || bytes[0] == 0x55 ||
                    (bytes[0] == 0x41 && bytes[1] >= 0x54 && bytes[1] <= 0x57);
  if (!push)
    return false;
  // A push of r12 to r15 takes two bytes, so the next instruction starts at the third. Only its
  // first byte is tested: 0x41 may begin another such push, 0x48 a `sub rsp`.
  const uint8_t *next = bytes + (bytes[0] == 0x41 ? 2 : 1);
  return (next[0] >= 0x50 && next[0] <= 0x57) || next[0] == 0x41 || next[0] == 0x48;
}

ExitKind exit_kind(const Image &image, uint32_t ea, uint8_t *length) {
  decoded d;
  // Set before decoding, so a failure reports length 0 as the interface promises.
  if (length)
    *length = 0;
  if (!decode(image, ea, d))
    return ExitKind::none;
  if (length)
    *length = d.insn.length;
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
      return ExitKind::stop;
    case ZYDIS_MNEMONIC_JMP:
      // An immediate operand is a target fixed in the code; a register or memory operand is known
      // only at run time.
      return d.ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE ? ExitKind::jump : ExitKind::indirect;
    case ZYDIS_MNEMONIC_CALL:
      return ExitKind::call;
    default:
      // Going by category covers the whole family of conditional jumps without listing each
      // mnemonic.
      return d.insn.meta.category == ZYDIS_CATEGORY_COND_BR ? ExitKind::branch : ExitKind::plain;
  }
}

// Finds instructions that decode but that compilers hardly emit for ordinary programs, a sign that
// data is being read as code. Bytes that do not decode count as implausible too.
bool implausible_instruction(const Image &image, uint32_t ea) {
  decoded d;
  if (!decode(image, ea, d))
    return true;
  // Two zero bytes decode as an `add` to memory, so a run of zero fill would otherwise pass as
  // code.
  if (bytes_are(image, ea, {0x00, 0x00}))
    return true;
  if (d.insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED)
    return true;
  // Far transfers load a code segment too, which flat-memory programs rarely do.
  if (d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR)
    return true;
  switch (d.insn.meta.category) {
    case ZYDIS_CATEGORY_DECIMAL:
    case ZYDIS_CATEGORY_IO:
    case ZYDIS_CATEGORY_IOSTRINGOP:
    case ZYDIS_CATEGORY_SEGOP:
      return true;
    default:
      break;
  }
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_ARPL:
    case ZYDIS_MNEMONIC_BOUND:
    case ZYDIS_MNEMONIC_INTO:
    case ZYDIS_MNEMONIC_INT1:
    case ZYDIS_MNEMONIC_SALC:
    case ZYDIS_MNEMONIC_XLAT:
    case ZYDIS_MNEMONIC_LES:
    case ZYDIS_MNEMONIC_LDS:
    case ZYDIS_MNEMONIC_LFS:
    case ZYDIS_MNEMONIC_LGS:
    case ZYDIS_MNEMONIC_LSS:
    case ZYDIS_MNEMONIC_LOOPNE:
    case ZYDIS_MNEMONIC_LOOPE:
      return true;
    case ZYDIS_MNEMONIC_INT: {
      // System calls and the fast-fail trap; any other vector is data.
      const uint64_t vector = d.ops[0].imm.value.u;
      return vector != 0x80 && vector != 0x29 && vector != 0x2C && vector != 0x2E;
    }
    default:
      return false;
  }
}

}  // namespace sim::x86
