/*
 * Reduces decoded instructions to a kind, a destination, a source, a mask of the registers written
 * and, for branches and calls, a condition or a callee. operations() walks a range of code and
 * appends one Operation per instruction; operation_of builds each from Zydis's operand list, with
 * register_id folding partial registers into whole ones and operand_of turning memory references
 * into base, index, scale and value. The decoder and machine mode are set once from the image's
 * bitness, and decoding and register numbering both depend on them.
 */
#include "x86_operations.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>

#include "instruction_set.hpp"
#include "x86_path_facts.hpp"

namespace sim {

namespace {

using analysis::Condition;
using analysis::Operand;
using analysis::Operation;
using analysis::RegisterId;

// General registers are 0-15 in encoding order (rax, rcx, rdx, rbx, rsp, rbp,
// rsi, rdi, r8-r15), vector registers 16-47.
constexpr RegisterId first_vector = 16;
constexpr RegisterId stack_pointer = 4, frame_pointer = 5;

// Zydis has one mnemonic per condition, so ja arrives as JNBE and jge as JNL. Branches without a
// case, such as jo or jp, remain branches but with Condition::other.
Condition condition_of(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_JZ:
      return Condition::equal;
    case ZYDIS_MNEMONIC_JNZ:
      return Condition::not_equal;
    case ZYDIS_MNEMONIC_JB:
      return Condition::below;
    case ZYDIS_MNEMONIC_JBE:
      return Condition::below_equal;
    case ZYDIS_MNEMONIC_JNBE:
      return Condition::above;
    case ZYDIS_MNEMONIC_JNB:
      return Condition::above_equal;
    case ZYDIS_MNEMONIC_JL:
      return Condition::less;
    case ZYDIS_MNEMONIC_JLE:
      return Condition::less_equal;
    case ZYDIS_MNEMONIC_JNLE:
      return Condition::greater;
    case ZYDIS_MNEMONIC_JNL:
      return Condition::greater_equal;
    case ZYDIS_MNEMONIC_JS:
      return Condition::negative;
    case ZYDIS_MNEMONIC_JNS:
      return Condition::not_negative;
    default:
      return Condition::other;
  }
}

// Conditional jumps come out of here as Kind::other; operation_of then recognises them by
// category. A mnemonic added here thus keeps its kind even if its category is that of a
// conditional branch.
Operation::Kind kind_of(ZydisMnemonic mnemonic) {
  using Kind = Operation::Kind;
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
    case ZYDIS_MNEMONIC_MOVD:
    case ZYDIS_MNEMONIC_MOVQ:
    case ZYDIS_MNEMONIC_MOVAPS:
    case ZYDIS_MNEMONIC_MOVUPS:
    case ZYDIS_MNEMONIC_MOVDQA:
    case ZYDIS_MNEMONIC_MOVDQU:
      return Kind::move;
    case ZYDIS_MNEMONIC_LEA:
      return Kind::address;
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_INC:
      return Kind::add;
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_DEC:
      return Kind::sub;
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_PXOR:
    case ZYDIS_MNEMONIC_XORPS:
    case ZYDIS_MNEMONIC_XORPD:
      return Kind::exclusive_or;
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_ADC:
    case ZYDIS_MNEMONIC_SBB:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_SAR:
    case ZYDIS_MNEMONIC_ROL:
    case ZYDIS_MNEMONIC_ROR:
    case ZYDIS_MNEMONIC_IMUL:
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_NOT:
    case ZYDIS_MNEMONIC_BSWAP:
      return Kind::update;
    case ZYDIS_MNEMONIC_CMP:
      return Kind::compare;
    case ZYDIS_MNEMONIC_TEST:
      return Kind::test;
    case ZYDIS_MNEMONIC_JMP:
      return Kind::jump;
    case ZYDIS_MNEMONIC_CALL:
      return Kind::call;
    case ZYDIS_MNEMONIC_RET:
      return Kind::ret;
    case ZYDIS_MNEMONIC_XCHG:
      return Kind::exchange;
    default:
      return Kind::other;
  }
}

// Keeps a reference to the image, not a copy, and reads code, symbols and data through it on
// demand.
class x86_facts : public analysis::InstructionFacts {
 public:
  explicit x86_facts(const Image &image) : image_(image) {
    if (image.bitness == 64)
      ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
      ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    mode_ = image.bitness == 64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
  }

  // Appends to out without clearing it. Decoding stops silently at the first bytes that do not
  // decode or where the available code ends, so the result may cover less than the range. An
  // instruction that starts before end is taken whole, even if it runs past it.
  void operations(uint32_t start, uint32_t end, std::vector<Operation> &out) const override {
    size_t available = 0;
    const uint8_t *code = image_.code_at(start, &available);
    // Some 4 bytes an instruction: one allocation for most blocks.
    out.reserve(out.size() + (end > start ? (end - start) / 4 + 1 : 0));
    decoded_instruction d;
    for (uint32_t ea = start; code != nullptr && ea < end;) {
      const size_t offset = ea - start;
      if (offset >= available)
        return;
      d.address = ea;
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, code + offset, available - offset,
                                               &d.insn, d.ops)))
        return;
      out.push_back(operation_of(d));
      ea += d.insn.length;
    }
  }

  // The size in bytes picks the spelling: register 0 is al, ax, eax or rax for sizes 1, 2, 4 and 8
  // in a 64-bit image, and register 8 is r8b, r8w, r8d or r8. Vector registers are called xmm
  // whatever their width.
  std::string register_name(RegisterId reg, unsigned size) const override {
    static const char *const wide[16] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
                                         "8",  "9",  "10", "11", "12", "13", "14", "15"};
    if (reg < 0)
      return "?";
    if (reg >= first_vector)
      return "xmm" + std::to_string(reg - first_vector);
    const std::string base = wide[reg];
    if (reg >= 8) {
      const char *suffix = size == 1 ? "b" : size == 2 ? "w" : size == 4 ? "d" : "";
      return "r" + base + suffix;
    }
    switch (size) {
      case 1:
        // The first four drop the x (ax gives al), while the others keep both letters (si gives
        // sil).
        return reg < 4 ? std::string(1, base[0]) + "l" : base + "l";
      case 2:
        return base;
      case 4:
        return "e" + base;
      default:
        return (image_.bitness == 64 ? "r" : "e") + base;
    }
  }

  bool is_stack_register(RegisterId reg) const override {
    return reg == stack_pointer || reg == frame_pointer;
  }

  std::string address_name(uint32_t ea) const override { return sim::address_name(image_, ea); }

  // Bytes in an executable segment are refused, so a caller cannot take code for constant data.
  bool read_data(uint32_t ea, void *out, size_t n) const override {
    const Segment *segment = image_.segment_at(ea);
    return segment != nullptr && !segment->executable && image_.read(ea, out, n);
  }

 private:
  // al, ax, eax and rax all give 0, so a write to a part of a register counts as a write to the
  // register. Registers of other classes, such as segment or x87 ones, give no_register.
  RegisterId register_id(ZydisRegister reg) const {
    if (reg == ZYDIS_REGISTER_NONE)
      return analysis::no_register;
    const ZydisRegister whole = ZydisRegisterGetLargestEnclosing(mode_, reg);
    const ZydisRegisterClass cls = ZydisRegisterGetClass(whole);
    const ZyanI8 id = ZydisRegisterGetId(whole);
    if (id < 0)
      return analysis::no_register;
    if (cls == ZYDIS_REGCLASS_GPR64 || cls == ZYDIS_REGCLASS_GPR32)
      return static_cast<RegisterId>(id);
    // xmm3, ymm3 and zmm3 share the number 19. The cap at 31 keeps ids at 47 or below, which fits
    // the 64-bit mask of written registers.
    if (cls == ZYDIS_REGCLASS_XMM || cls == ZYDIS_REGCLASS_YMM || cls == ZYDIS_REGCLASS_ZMM)
      return static_cast<RegisterId>(first_vector + std::min<int>(id, 31));
    return analysis::no_register;
  }

  Operand operand_of(const decoded_instruction &d, const ZydisDecodedOperand &op) const {
    Operand o;
    // Zydis counts bits, the operand bytes. The cap keeps a large area from wrapping in eight
    // bits: 512 bytes would otherwise read as 0.
    o.size = static_cast<uint8_t>(std::min<unsigned>(op.size / 8, 255));
    switch (op.type) {
      case ZYDIS_OPERAND_TYPE_REGISTER:
        o.reg = register_id(op.reg.value);
        if (o.reg != analysis::no_register)
          o.kind = Operand::Kind::reg;
        break;
      case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        o.kind = Operand::Kind::imm;
        o.value = op.imm.is_signed ? op.imm.value.s : static_cast<int64_t>(op.imm.value.u);
        break;
      case ZYDIS_OPERAND_TYPE_MEMORY: {
        if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM)
          break;
        o.kind = Operand::Kind::mem;
        o.value = op.mem.disp.value;
        if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
          ZyanU64 address = 0;
          // A rip-relative displacement counts from the instruction's end, so the computed address
          // takes its place and the operand needs no base register.
          if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.address, &address)))
            o.value = static_cast<int64_t>(address);
          o.absolute = true;
        } else {
          o.base = register_id(op.mem.base);
          o.absolute = op.mem.base == ZYDIS_REGISTER_NONE;
        }
        o.index = register_id(op.mem.index);
        o.scale = op.mem.scale;
        // Image addresses have 32 bits, while Zydis sign-extends displacements: 0xFFFFFFFF80001000
        // becomes 0x80001000 here.
        if (o.absolute)
          o.value = static_cast<int64_t>(static_cast<uint32_t>(o.value));
        break;
      }
      default:
        break;
    }
    return o;
  }

  // Sets callee to the direct target, or else to the address of the memory slot called through
  // when the image knows it as a GOT slot or has a PLT name for it. Other calls are marked
  // indirect. It reads o.dst, so the operands must have been filled in first.
  void name_callee(const decoded_instruction &d, Operation &o) const {
    if (const std::optional<uint32_t> target = branch_target(d)) {
      o.callee = *target;
      return;
    }
    // With an index register the slot would vary from call to call, so such a call cannot be named
    // by one address.
    if (o.dst.is_mem() && o.dst.absolute && o.dst.index == analysis::no_register) {
      const uint32_t slot = static_cast<uint32_t>(o.dst.value);
      if (image_.got_slots.count(slot) != 0 || image_.plt_name(slot) != nullptr) {
        o.callee = slot;
        return;
      }
    }
    o.indirect = true;
  }

  Operation operation_of(const decoded_instruction &d) const {
    Operation o;
    o.address = d.address;
    o.kind = kind_of(d.insn.mnemonic);
    o.mnemonic = ZydisMnemonicGetString(d.insn.mnemonic);
    int explicit_seen = 0;
    for (unsigned i = 0; i < d.insn.operand_count; ++i) {
      const ZydisDecodedOperand &op = d.ops[i];
      // Runs before hidden operands are skipped, so registers changed implicitly, such as the
      // stack pointer by push, enter the mask too. Bit r stands for register r.
      if ((op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
          op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const RegisterId r = register_id(op.reg.value);
        if (r != analysis::no_register)
          o.written |= uint64_t(1) << r;
      }
      // Just two operands are kept, so this is where the 10 of imul eax, ecx, 10 survives.
      if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && !o.has_immediate) {
        o.has_immediate = true;
        o.immediate = op.imm.is_signed ? op.imm.value.s : static_cast<int64_t>(op.imm.value.u);
      }
      // Operands that are implied by the opcode yet visible in the text, such as cl in shl eax,
      // cl, still count towards dst and src.
      if (op.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN)
        continue;
      if (explicit_seen == 0) {
        o.dst = operand_of(d, op);
        o.reads_dst = (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0;
      }
      else if (explicit_seen == 1)
        o.src = operand_of(d, op);
      ++explicit_seen;
    }
    // Judged by the zero flag alone: an instruction such as stc, which changes just the carry,
    // does not count.
    if (d.insn.cpu_flags != nullptr)
      o.sets_flags = (d.insn.cpu_flags->modified & ZYDIS_CPUFLAG_ZF) != 0;
    switch (o.kind) {
      case Operation::Kind::add:
      case Operation::Kind::sub:
        // inc and dec have no visible second operand, so they are given the immediate 1 and read
        // like add x, 1 and sub x, 1.
        if (d.insn.mnemonic == ZYDIS_MNEMONIC_INC || d.insn.mnemonic == ZYDIS_MNEMONIC_DEC) {
          o.src.kind = Operand::Kind::imm;
          o.src.value = 1;
        }
        break;
      case Operation::Kind::call:
        name_callee(d, o);
        break;
      default:
        break;
    }
    if (o.kind == Operation::Kind::other && d.insn.meta.category == ZYDIS_CATEGORY_COND_BR) {
      o.kind = Operation::Kind::branch;
      o.condition = condition_of(d.insn.mnemonic);
    }
    return o;
  }

  const Image &image_;
  ZydisDecoder decoder_;
  ZydisMachineMode mode_;
};

}  // namespace

std::unique_ptr<analysis::InstructionFacts> x86_instruction_facts(const Image &image) {
  return std::make_unique<x86_facts>(image);
}

}  // namespace sim
