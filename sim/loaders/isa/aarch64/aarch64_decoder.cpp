/*
 * Decodes single 4-byte AArch64 instructions of an Image through LLVM's MC layer, either into the
 * facts of an a64_instruction or into text in GNU's spelling. Both entry points fetch the word
 * with word_at, decode it with the shared mc_target and run describe; a64_format then prints the
 * instruction and rewrites the text. The mc_target is built on first use and holds tables indexed
 * by LLVM's opcode and register numbers, from which describe works out registers, immediates and
 * control transfer. Addresses are 32 bits wide, so a branch or adr target above 4 GiB is not
 * recorded.
 */
#include "aarch64_decoder.hpp"

#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrAnalysis.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "address_names.hpp"

namespace sim {

namespace {

// Every extension that LLVM 14 decodes, as objdump decodes every one.
constexpr const char *all_features =
    "+v8.7a,+sve2,+sve2-aes,+sve2-sm4,+sve2-sha3,+sve2-bitperm,+mte,+crypto,+aes,+sha2,+sha3,"
    "+sm4,+fp16fml,+fullfp16,+bf16,+i8mm,+f32mm,+f64mm,+rand,+tme,+ls64,+sme,+spe,+crc,+lse,"
    "+rcpc,+dotprod,+pauth,+bti,+flagm,+ssbs,+sb,+predres,+specrestrict,+ccdp";

// What an opcode is to the readers of values; see a64_op.
struct opcode_info {
  // Opcodes that named_opcodes does not list keep this default, so describe fills in only their
  // written registers, flags and control transfer.
  a64_op op = a64_op::other;
  // For and_imm this is the register's width in bytes instead; describe multiplies it by 8 to get
  // the 64 or 32 bits of the immediate.
  uint8_t size = 0;  // load_indexed, load_slot, store_slot: bytes moved
  bool load_signed = false;
  bool index_is_w = false;  // load_indexed: the index is a W register (uxtw, sxtw)
  bool trap = false;        // brk, udf, hlt: control stops here
};

// Ties an opcode's LLVM name to its info. Names are used because LLVM generates the opcode
// numbers, which can differ between its releases; the mc_target constructor turns each name into a
// number.
struct named_opcode {
  const char *name;
  opcode_info info;
};

// The W and X forms of an operation mostly share one info, so the width of the destination is not
// kept. An entry can also be provisional: ORRWrs and ORRXrs are listed as moves, but describe
// turns them back into other unless the first source is the zero register and the shift is 0.
const named_opcode named_opcodes[] = {
    {"ADR", {a64_op::adr}},
    {"ADRP", {a64_op::adrp}},
    {"ADDXri", {a64_op::add_imm}},
    {"ADDWri", {a64_op::add_imm}},
    {"SUBXri", {a64_op::sub_imm}},
    {"SUBWri", {a64_op::sub_imm}},
    {"SUBSWri", {a64_op::compare_imm}},
    {"SUBSXri", {a64_op::compare_imm}},
    {"ADDXrs", {a64_op::add_shifted}},
    {"ADDXrx", {a64_op::add_extended}},
    {"ADDXrx64", {a64_op::add_extended}},
    {"ORRWrs", {a64_op::move}},
    {"ORRXrs", {a64_op::move}},
    {"LDRBBroW", {a64_op::load_indexed, 1, false, true}},
    {"LDRBBroX", {a64_op::load_indexed, 1, false, false}},
    {"LDRHHroW", {a64_op::load_indexed, 2, false, true}},
    {"LDRHHroX", {a64_op::load_indexed, 2, false, false}},
    {"LDRWroW", {a64_op::load_indexed, 4, false, true}},
    {"LDRWroX", {a64_op::load_indexed, 4, false, false}},
    {"LDRXroW", {a64_op::load_indexed, 8, false, true}},
    {"LDRXroX", {a64_op::load_indexed, 8, false, false}},
    {"LDRSBWroW", {a64_op::load_indexed, 1, true, true}},
    {"LDRSBWroX", {a64_op::load_indexed, 1, true, false}},
    {"LDRSBXroW", {a64_op::load_indexed, 1, true, true}},
    {"LDRSBXroX", {a64_op::load_indexed, 1, true, false}},
    {"LDRSHWroW", {a64_op::load_indexed, 2, true, true}},
    {"LDRSHWroX", {a64_op::load_indexed, 2, true, false}},
    {"LDRSHXroW", {a64_op::load_indexed, 2, true, true}},
    {"LDRSHXroX", {a64_op::load_indexed, 2, true, false}},
    {"LDRSWroW", {a64_op::load_indexed, 4, true, true}},
    {"LDRSWroX", {a64_op::load_indexed, 4, true, false}},
    {"ANDXri", {a64_op::and_imm, 8}},
    {"ANDWri", {a64_op::and_imm, 4}},
    {"LDRBBui", {a64_op::load_slot, 1}},
    {"LDRXui", {a64_op::load_slot, 8}},
    {"LDRWui", {a64_op::load_slot, 4}},
    {"STRXui", {a64_op::store_slot, 8}},
    {"STRWui", {a64_op::store_slot, 4}},
    {"MOVZXi", {a64_op::movz}},
    {"MOVZWi", {a64_op::movz}},
    {"MOVKXi", {a64_op::movk}},
    {"MOVKWi", {a64_op::movk}},
    {"Bcc", {a64_op::bcc}},
    {"HINT", {a64_op::nop}},
    {"BRK", {a64_op::other, 0, false, false, true}},
    {"UDF", {a64_op::other, 0, false, false, true}},
    {"HLT", {a64_op::other, 0, false, false, true}},
};

// LLVM's AArch64 target, set up once: the disassembler, the instruction
// analysis and the printer, with tables by opcode and by register.
class mc_target {
 public:
  // A function-local static is constructed once even when several threads make the first call
  // together; later calls return the same object.
  static const mc_target &get() {
    static const mc_target target;
    return target;
  }

  // Needs 4 readable bytes at `bytes`, which word_at checks. Only a full Success counts: LLVM's
  // SoftFail, an encoding that decodes but is unpredictable, is refused like a plain failure.
  bool decode(const uint8_t *bytes, uint32_t ea, llvm::MCInst &inst) const {
    uint64_t size = 0;
    return disassembler->getInstruction(inst, size, llvm::ArrayRef<uint8_t>(bytes, 4), ea,
                                        llvm::nulls()) == llvm::MCDisassembler::Success &&
           size == 4;
  }

  void describe(const llvm::MCInst &inst, uint32_t ea, a64_instruction &out) const;

  // Gives LLVM's own spelling, with its tabs; a64_format tidies them and applies GNU's spellings.
  // The lock covers the printing alone, and the text is a local of each call.
  std::string print(const llvm::MCInst &inst, uint32_t ea) const {
    std::string text;
    llvm::raw_string_ostream stream(text);
    // The printer keeps no promise of being safe from several threads.
    const std::lock_guard<std::mutex> lock(print_lock);
    printer->printInst(&inst, ea, "", *subtarget, stream);
    stream.flush();
    return text;
  }

  // A linear search through the opcode names, used only while the constructor fills the table.
  // Answers ~0u for a name this LLVM does not have.
  unsigned opcode_of(const char *name) const {
    for (unsigned op = 0; op < instructions->getNumOpcodes(); ++op)
      if (instructions->getName(op) == name)
        return op;
    return ~0u;
  }

  // Maps an LLVM register number to 0..31, or to -1 for one that is no general register, such as a
  // vector register. X5 and W5 both give 5, and 31 stands for the stack pointer as well as the
  // zero register.
  int gpr(unsigned reg) const { return reg < gpr_of.size() ? gpr_of[reg] : -1; }

 private:
  mc_target() {
    // The registry lookup below finds the target only after these calls have registered it and its
    // MC parts.
    LLVMInitializeAArch64TargetInfo();
    LLVMInitializeAArch64TargetMC();
    LLVMInitializeAArch64Disassembler();
    const llvm::Triple triple("aarch64-linux-gnu");
    std::string error;
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple.str(), error);
    if (!target) {
      std::fprintf(stderr, "vantro-sim: LLVM has no AArch64 target (%s)\n", error.c_str());
      std::abort();
    }
    registers.reset(target->createMCRegInfo(triple.str()));
    asm_info.reset(target->createMCAsmInfo(*registers, triple.str(), llvm::MCTargetOptions()));
    instructions.reset(target->createMCInstrInfo());
    subtarget.reset(target->createMCSubtargetInfo(triple.str(), "", all_features));
    context = std::make_unique<llvm::MCContext>(triple, asm_info.get(), registers.get(),
                                                subtarget.get());
    disassembler.reset(target->createMCDisassembler(*subtarget, *context));
    analysis.reset(target->createMCInstrAnalysis(instructions.get()));
    printer.reset(target->createMCInstPrinter(triple, 0, *asm_info, *instructions, *registers));
    // decimal_offsets, unsigned_moves and the tbz case of gnu_spellings search for hex immediates,
    // so they depend on this setting.
    printer->setPrintImmHex(true);
    printer->setPrintBranchImmAsAddress(true);

    info.resize(instructions->getNumOpcodes());
    // A name that this LLVM lacks is skipped, and its instruction is then described as other
    // instead of stopping the set-up.
    for (const named_opcode &named : named_opcodes) {
      const unsigned op = opcode_of(named.name);
      if (op != ~0u)
        info[op] = named.info;
    }
    gpr_of.assign(registers->getNumRegs(), -1);
    // Number 0 is LLVM's "no register", so the walk starts at 1 and entry 0 stays -1. LLVM names
    // x29 and x30 FP and LR, hence their own cases; the digits-only test keeps out register tuples
    // such as X0_X1.
    for (unsigned reg = 1; reg < registers->getNumRegs(); ++reg) {
      const std::string name = registers->getName(reg);
      if (name == "FP")
        gpr_of[reg] = 29;
      else if (name == "LR")
        gpr_of[reg] = 30;
      else if (name == "SP" || name == "WSP" || name == "XZR" || name == "WZR")
        gpr_of[reg] = 31;
      else if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'X' || name[0] == 'W') &&
               name.find_first_not_of("0123456789", 1) == std::string::npos)
        gpr_of[reg] = static_cast<int8_t>(std::atoi(name.c_str() + 1));
      if (name == "NZCV")
        flags = reg;
    }
  }

  // The order of these members matters: they are destroyed in reverse, so the printer,
  // disassembler and context go before the tables they refer to.
  std::unique_ptr<llvm::MCRegisterInfo> registers;
  std::unique_ptr<llvm::MCAsmInfo> asm_info;
  std::unique_ptr<llvm::MCInstrInfo> instructions;
  std::unique_ptr<llvm::MCSubtargetInfo> subtarget;
  std::unique_ptr<llvm::MCContext> context;
  std::unique_ptr<llvm::MCDisassembler> disassembler;
  std::unique_ptr<llvm::MCInstrAnalysis> analysis;
  std::unique_ptr<llvm::MCInstPrinter> printer;
  // Mutable because print is const, as is the shared target that get hands out.
  mutable std::mutex print_lock;
  std::vector<opcode_info> info;
  std::vector<int8_t> gpr_of;
  // LLVM's number for NZCV; 0 means it was not found, and describe then reports no flag writes.
  unsigned flags = 0;
};

// The value of a logical immediate as its 13 bits encode it (N:immr:imms) for
// a register of `bits`: a run of ones, rotated, repeated over the register.
uint64_t logical_immediate(uint64_t encoded, unsigned bits) {
  // For example 0x1107 is N = 1, immr = 4, imms = 7: an element of 64 bits with 8 ones, 0xFF,
  // rotated right by 4 to 0xF00000000000000F.
  const unsigned n = (encoded >> 12) & 1, immr = (encoded >> 6) & 0x3F, imms = encoded & 0x3F;
  const unsigned pattern = (n << 6) | (~imms & 0x3F);
  unsigned length = 0;
  // The highest set bit of N:NOT(imms) gives the element's size as a power of two. With N = 0 and
  // imms = 0x3C the pattern is 3, so length is 1 and the element has 2 bits; its single one,
  // repeated, gives 0x5555555555555555.
  for (unsigned b = 0; b < 7; ++b)
    if (pattern & (1u << b))
      length = b;
  const unsigned size = 1u << length, levels = size - 1;
  const unsigned ones = (imms & levels) + 1, rotate = immr & levels;
  if (size < 2 || ones >= size + 1)
    return 0;
  // Shifting a 64-bit value by 64 is undefined in C++, so the full width is a case of its own
  // here, for the run of ones and for the final mask. The test of rotate below avoids the same
  // shift when size is 64.
  const uint64_t element_mask = size == 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
  uint64_t element = ones >= 64 ? ~uint64_t{0} : (uint64_t{1} << ones) - 1;
  if (rotate)
    element = ((element >> rotate) | (element << (size - rotate))) & element_mask;
  uint64_t value = 0;
  for (unsigned at = 0; at < bits; at += size)
    value |= element << at;
  return bits == 64 ? value : value & ((uint64_t{1} << bits) - 1);
}

// Answers 0 when operand i is absent or no immediate, so a wrong operand index in describe shows
// up as a zero value and not as an error.
int64_t imm_of(const llvm::MCInst &inst, unsigned i) {
  return i < inst.getNumOperands() && inst.getOperand(i).isImm() ? inst.getOperand(i).getImm() : 0;
}

// Fills `out` in three steps: registers and flags written, control transfer, then the fields that
// belong to the op. The operand indexes in the switch follow LLVM's operand order for each opcode,
// destination first, so a new entry in named_opcodes must fit the layout its case reads.
void mc_target::describe(const llvm::MCInst &inst, uint32_t ea, a64_instruction &out) const {
  const llvm::MCInstrDesc &desc = instructions->get(inst.getOpcode());
  const opcode_info &what = info[inst.getOpcode()];
  // Gives -1 for an operand that is absent, no register, or no general register.
  const auto reg = [&](unsigned i) -> int8_t {
    return i < inst.getNumOperands() && inst.getOperand(i).isReg()
               ? static_cast<int8_t>(gpr(inst.getOperand(i).getReg()))
               : int8_t{-1};
  };
  out = a64_instruction{};
  out.address = ea;
  out.op = what.op;
  // Bit r stands for Xr or Wr. Number 31 is left out because it may be the stack pointer or the
  // zero register. Only explicit operands are seen: the x30 that bl writes is an implicit
  // definition and does not appear.
  for (unsigned i = 0; i < desc.getNumDefs() && i < inst.getNumOperands(); ++i)
    if (const int r = reg(i); r >= 0 && r < 31)
      out.written |= 1u << r;
  out.writes_flags = flags && desc.hasImplicitDefOfPhysReg(flags);

  uint64_t target = 0;
  // ea is widened to 64 bits, so a backward branch past address 0 wraps to a huge target and fails
  // the range test, as one above 4 GiB does.
  const bool direct = analysis->evaluateBranch(inst, ea, 4, target) && target <= 0xFFFFFFFFu;
  // The order decides: LLVM's isBranch also holds for conditional and indirect branches, so those
  // are tested before it.
  if (what.trap || desc.isReturn())
    out.transfer = a64_transfer::stop;
  else if (desc.isCall())
    out.transfer = direct ? a64_transfer::call : a64_transfer::indirect_call;
  else if (desc.isConditionalBranch())
    out.transfer = a64_transfer::conditional;
  else if (desc.isIndirectBranch())
    out.transfer = a64_transfer::indirect_jump;
  else if (desc.isBranch())
    out.transfer = direct ? a64_transfer::jump : a64_transfer::indirect_jump;
  if (out.transfer != a64_transfer::next && out.transfer != a64_transfer::stop && direct)
    out.target = static_cast<uint32_t>(target);
  // For blr and br operand 0 is the register that holds the target. A bl or b whose target is out
  // of range also comes here; its operand 0 is an immediate, so rn becomes -1.
  if (out.transfer == a64_transfer::indirect_jump || out.transfer == a64_transfer::indirect_call)
    out.rn = reg(0);
  // A conditional branch whose target cannot be reached is no branch out.
  if (out.transfer == a64_transfer::conditional && !out.target)
    out.transfer = a64_transfer::next;

  switch (what.op) {
    case a64_op::adr:
    case a64_op::adrp: {
      out.rd = reg(0);
      // adrp counts 4 KiB pages from the page of ea: at 0x12345 an immediate of 2 gives 0x12000 +
      // 0x2000 = 0x14000. adr counts bytes from ea itself. A negative immediate works through
      // unsigned wrap-around, and a result outside 32 bits leaves target unset.
      const uint64_t base = what.op == a64_op::adr ? ea : ea & ~uint64_t{0xFFF};
      const uint64_t scale = what.op == a64_op::adr ? 1 : 4096;
      const uint64_t value = base + static_cast<uint64_t>(imm_of(inst, 1)) * scale;
      if (value <= 0xFFFFFFFFu)
        out.target = static_cast<uint32_t>(value);
      break;
    }
    case a64_op::add_imm:
    case a64_op::sub_imm:
    case a64_op::compare_imm:
      out.rd = reg(0);
      out.rn = reg(1);
      // Operand 3 is the left shift, 0 or 12: `add x0, x1, #1, lsl #12` gives 0x1000. A
      // subtraction keeps its immediate positive; the op tells the direction.
      out.imm = imm_of(inst, 2) << imm_of(inst, 3);
      break;
    case a64_op::add_shifted: {
      out.rd = reg(0);
      out.rn = reg(1);
      out.rm = reg(2);
      // LLVM packs the shift's kind above bit 6 and its amount in the low 6 bits; kind 0 is lsl,
      // so `lsl #3` is just 3.
      const int64_t shift = imm_of(inst, 3);
      out.shift = static_cast<uint8_t>(shift & 0x3F);
      if ((shift >> 6) != 0)  // lsr, asr, ror
        out.op = a64_op::other;
      break;
    }
    case a64_op::add_extended: {
      out.rd = reg(0);
      out.rn = reg(1);
      out.rm = reg(2);
      // The low 3 bits are the shift, the next 3 the kind: uxtb, uxth, uxtw, uxtx, then the signed
      // four. `sxtw #2` is 6 * 8 + 2 = 50, which gives shift 2 and a signed extension from 32
      // bits.
      const int64_t extend = imm_of(inst, 3);
      const unsigned type = static_cast<unsigned>(extend >> 3) & 7;
      out.shift = static_cast<uint8_t>(extend & 7);
      static const uint8_t bits[4] = {8, 16, 32, 64};
      out.extend = {bits[type & 3], type >= 4};
      break;
    }
    case a64_op::and_imm:
      out.rd = reg(0);
      out.rn = reg(1);
      out.imm = static_cast<int64_t>(
          logical_immediate(static_cast<uint64_t>(imm_of(inst, 2)), what.size * 8u));
      break;
    case a64_op::move:
      out.rd = reg(0);
      out.rm = reg(2);
      // mov between registers is an orr with the zero register and no shift; any other orr
      // computes something and must not pass for a copy.
      if (reg(1) != 31 || imm_of(inst, 3) != 0)
        out.op = a64_op::other;
      break;
    case a64_op::load_indexed: {
      out.rd = reg(0);
      out.rn = reg(1);
      out.rm = reg(2);
      out.size = what.size;
      out.load_signed = what.load_signed;
      const bool extend_signed = imm_of(inst, 3) != 0;
      out.extend = {static_cast<uint8_t>(what.index_is_w ? 32 : 64), extend_signed};
      out.shift = 0;
      // Operand 4 only says whether the index is scaled, and the scale is always the access size:
      // 8 bytes take three halvings, so shift is 3. A byte load gets 0 either way.
      for (unsigned size = what.size; imm_of(inst, 4) && size > 1; size >>= 1)
        ++out.shift;
      break;
    }
    case a64_op::load_slot:
    case a64_op::store_slot:
      out.rd = reg(0);
      out.rn = reg(1);
      out.size = what.size;
      // The encoded offset counts units of the access size: `ldr x0, [sp, #16]` holds 2, and 2 * 8
      // = 16.
      out.imm = imm_of(inst, 2) * what.size;
      break;
    case a64_op::movz:
      out.rd = reg(0);
      out.imm = imm_of(inst, 1) << imm_of(inst, 2);
      break;
    case a64_op::movk:
      out.rd = reg(0);
      // movk replaces 16 bits of the register and keeps the others, so the immediate and its
      // position stay apart, while movz can store the finished value. Operand 1 is the old value
      // of rd, which is why the immediate is operand 2.
      out.imm = imm_of(inst, 2);
      out.shift = static_cast<uint8_t>(imm_of(inst, 3));
      break;
    case a64_op::bcc:
      out.condition = static_cast<uint8_t>(imm_of(inst, 0));
      break;
    case a64_op::nop:
    case a64_op::other:
      break;
  }
}

// Instructions are 4 bytes on 4-byte boundaries, so a misaligned ea, or code with fewer than 4
// bytes left, is refused. Use `bytes` only when the answer is true: it can be non-null at a
// cut-off word.
bool word_at(const Image &image, uint32_t ea, const uint8_t *&bytes) {
  size_t available = 0;
  bytes = ea % 4 == 0 ? image.code_at(ea, &available) : nullptr;
  return bytes && available >= 4;
}

// GNU's spelling of memory operands: offsets and post-index amounts in
// decimal, `[sp, #-16]!` where LLVM prints `[sp, #-0x10]!`.
std::string decimal_offsets(const std::string &text) {
  const size_t bracket = text.find('[');
  if (bracket == std::string::npos)
    return text;
  // What stands before the first bracket is copied unchanged, so immediates of instructions
  // without a memory operand stay in hex.
  std::string out = text.substr(0, bracket);
  for (size_t i = bracket; i < text.size(); ++i) {
    const bool negative = text.compare(i, 4, "#-0x") == 0;
    if (text.compare(i, 3, "#0x") != 0 && !negative) {
      out += text[i];
      continue;
    }
    const size_t digits = i + (negative ? 4 : 3);
    size_t end = digits;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
      ++end;
    const unsigned long long value = std::strtoull(text.substr(digits, end - digits).c_str(),
                                                   nullptr, 16);
    out += (negative ? "#-" : "#") + std::to_string(value);
    // The loop's own increment then lands on the first character after the digits.
    i = end - 1;
  }
  return out;
}

// GNU's spelling of a negative move (movn): the register's bits in hex,
// `mov w0, #0xffffffff` where LLVM prints `mov w0, #-0x1`.
std::string unsigned_moves(const std::string &text) {
  const size_t at = text.find(", #-0x");
  if (text.compare(0, 4, "mov ") != 0 || at == std::string::npos ||
      (text[4] != 'w' && text[4] != 'x'))
    return text;
  // The 6 skips `, #-0x`. For w0 and 0x1 the negated value is 64 ones, which the mask below cuts
  // to 0xffffffff; an x register keeps all 64 bits.
  const uint64_t magnitude = std::strtoull(text.c_str() + at + 6, nullptr, 16);
  uint64_t value = ~magnitude + 1;
  if (text[4] == 'w')
    value &= 0xFFFFFFFFu;
  char hex[24];
  std::snprintf(hex, sizeof hex, "#0x%llx", static_cast<unsigned long long>(value));
  return text.substr(0, at + 2) + hex;
}

// GNU's spelling of a 64-bit vector immediate: `movi v3.2d, #0x0` where LLVM
// prints the sixteen digits `#0000000000000000`.
std::string short_vector_immediates(const std::string &text) {
  const size_t at = text.rfind(", #");
  // Only an operand of exactly sixteen hex digits is rewritten; an immediate already printed with
  // 0x fails the digit test. `#00ff00ff00ff00ff` becomes `#0xff00ff00ff00ff`, without its leading
  // zeros.
  if (text.compare(0, 5, "movi ") != 0 || at == std::string::npos || text.size() != at + 3 + 16 ||
      text.find_first_not_of("0123456789abcdef", at + 3) != std::string::npos)
    return text;
  char hex[24];
  std::snprintf(hex, sizeof hex, "#0x%llx",
                static_cast<unsigned long long>(std::strtoull(text.c_str() + at + 3, nullptr, 16)));
  return text.substr(0, at + 2) + hex;
}

// GNU's spellings of what LLVM spells otherwise: the carry conditions as cs
// and cc (`b.cs`, `csel x0, x1, x2, cc`, where LLVM prints hs and lo),
// system registers in lower case (`mrs x0, tpidr_el0`), tbz's bit in decimal.
std::string gnu_spellings(std::string text) {
  if (text.compare(0, 4, "mrs ") == 0 || text.compare(0, 4, "msr ") == 0) {
    for (char &c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // tbz and tbnz number the bit in decimal: `tbz w0, #3, ...`.
  if (text.compare(0, 4, "tbz ") == 0 || text.compare(0, 5, "tbnz ") == 0) {
    // The bit number is the first immediate, so the search finds it before the branch target:
    // `#0x1f` becomes `#31`.
    const size_t bit = text.find("#0x");
    if (bit != std::string::npos) {
      const size_t end = text.find(',', bit);
      const unsigned long value = std::strtoul(text.c_str() + bit + 3, nullptr, 16);
      text.replace(bit, (end == std::string::npos ? text.size() : end) - bit,
                   "#" + std::to_string(value));
    }
    return text;
  }
  if (text.compare(0, 4, "b.hs") == 0 || text.compare(0, 4, "b.lo") == 0)
    text.replace(2, 2, text[2] == 'h' ? "cs" : "cc");
  const size_t comma = text.rfind(", ");
  // Exactly two characters must follow the last comma, so a closing condition such as csel's is
  // matched and longer operands are not.
  if (comma != std::string::npos && text.size() == comma + 4) {
    if (text.compare(comma + 2, 2, "hs") == 0)
      text.replace(comma + 2, 2, "cs");
    else if (text.compare(comma + 2, 2, "lo") == 0)
      text.replace(comma + 2, 2, "cc");
  }
  return text;
}

}  // namespace

// When this answers false, `out` is left as it was; on success describe resets it first, so
// nothing of an earlier instruction remains in it.
bool a64_decode(const Image &image, uint32_t ea, a64_instruction &out) {
  const uint8_t *bytes = nullptr;
  if (!word_at(image, ea, bytes))
    return false;
  const mc_target &target = mc_target::get();
  llvm::MCInst inst;
  if (!target.decode(bytes, ea, inst))
    return false;
  target.describe(inst, ea, out);
  return true;
}

// Decodes on its own, without an earlier a64_decode, and answers nullopt in the same cases where
// that answers false.
std::optional<Instruction> a64_format(const Image &image, uint32_t ea) {
  const uint8_t *bytes = nullptr;
  if (!word_at(image, ea, bytes))
    return std::nullopt;
  const mc_target &target = mc_target::get();
  llvm::MCInst inst;
  if (!target.decode(bytes, ea, inst))
    return std::nullopt;
  a64_instruction facts;
  target.describe(inst, ea, facts);

  std::string text = target.print(inst, ea);
  // LLVM puts a tab before and after the mnemonic. The spelling functions compare prefixes such as
  // "mov " and "tbz ", so the tabs have to go before they run.
  const size_t first = text.find_first_not_of('\t');
  text.erase(0, first == std::string::npos ? text.size() : first);
  if (const size_t tab = text.find('\t'); tab != std::string::npos)
    text[tab] = ' ';
  // These rewrites run before a symbol's name goes into the text, so they cannot change a name.
  text = gnu_spellings(short_vector_immediates(unsigned_moves(decimal_offsets(text))));

  Instruction insn{ea, 4, {}, {}};
  if (facts.target && (facts.op == a64_op::adr || facts.op == a64_op::adrp ||
                       facts.transfer != a64_transfer::next)) {
    // The printed target is the last operand: `b.ne 0x7d4`, `adr x0, #0x10`.
    const reference_kind kind = facts.transfer == a64_transfer::call ? reference_kind::call
                                : facts.op == a64_op::adr || facts.op == a64_op::adrp
                                    ? reference_kind::data
                                    : reference_kind::jump;
    // Everything after the last space or comma is replaced, by the name if there is one, else by
    // the absolute address. An adr printed with an offset thus ends up showing the address it
    // forms.
    const size_t operand = text.find_last_of(" ,");
    if (const std::optional<std::string> name = reference_name(image, *facts.target, kind);
        name && operand != std::string::npos) {
      text = text.substr(0, operand + 1) + *name;
      insn.names.emplace_back(*facts.target, *name);
    } else if (operand != std::string::npos) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", *facts.target);
      text = text.substr(0, operand + 1) + hex;
    }
  }
  insn.text = std::move(text);
  append_address_comment(insn);
  return insn;
}

}  // namespace sim
