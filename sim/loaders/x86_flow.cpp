/*
 * Recovers a function's control flow: analyze_function decodes from the entry, follows
 * fall-through and jump targets inside the function, and cuts what it reached into basic blocks
 * with numbered successors. classify tells where control may go after an instruction, and a call
 * to a routine known not to return ends its path. An indirect jump is matched, with the
 * instructions that led to it, against jump table idioms; the bounds check gives the number of
 * entries and the image their values. decode_at and disassemble_range list instructions without
 * following the flow. Addresses are 32 bits wide, for 64-bit images too.
 */
#include "x86_flow.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace sim {

namespace {

// Jump tables larger than this are taken for a misread bound.
constexpr uint64_t max_table_entries = 4096;
// How far back from an indirect jump the table idiom is looked for.
constexpr int table_window = 24;

// Zydis' decoder and formatter set up for one image. It holds the image by reference, so the image
// must outlive it.
class x86_decoder {
 public:
  explicit x86_decoder(const Image &image) : image(image) {
    if (image.bitness == 64)
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    else
      ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    // Addresses as a listing shows them: 0x401139, not 0x0000000000401139.
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE,
                              ZYDIS_PADDING_DISABLED);
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_DISP_PADDING,
                              ZYDIS_PADDING_DISABLED);
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
    ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
  }

  struct decoded {
    uint32_t address;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    uint32_t end() const { return address + insn.length; }
  };

  // Fills out and returns true when an instruction starts at ea; after false, out must not be
  // used. Limiting the bytes to 0xFFFFFFFF - ea keeps end() from wrapping: at 0xFFFFFFF8 at most 7
  // bytes are offered, so end() is at most 0xFFFFFFFF.
  bool decode(uint32_t ea, decoded &out) const {
    size_t available = 0;
    const uint8_t *code = image.code_at(ea, &available);
    if (!code)
      return false;
    // An instruction may not run past the segment or wrap the address space.
    available = std::min<size_t>(available, 0xFFFFFFFFu - ea);
    out.address = ea;
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &out.insn, out.ops));
  }

  // Passing the instruction's address lets Zydis print relative targets as absolute addresses.
  std::string text(const decoded &d) const {
    char buffer[256];
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &d.insn, d.ops,
                                                      d.insn.operand_count_visible, buffer,
                                                      sizeof buffer, d.address, nullptr)))
      return "(bad)";
    return buffer;
  }

  // Maps a register to the widest one that contains it in the image's mode: al, ax and eax become
  // rax on x86-64 and eax on i386. Registers are compared by family, so that a write to a part
  // counts as a write to the whole; both sides of a comparison must have gone through here.
  ZydisRegister family(ZydisRegister reg) const {
    return ZydisRegisterGetLargestEnclosing(decoder.machine_mode, reg);
  }

  const Image &image;

 private:
  ZydisDecoder decoder;
  ZydisFormatter formatter;
};

using decoded = x86_decoder::decoded;

// The destination of a direct jump or call, computed from the end of the instruction plus its
// displacement. Register, memory and far pointer operands give nothing.
std::optional<uint32_t> branch_target(const decoded &d) {
  if (d.ops[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !d.ops[0].imm.is_relative)
    return std::nullopt;
  ZyanU64 target = 0;
  if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &d.ops[0], d.address, &target)))
    return std::nullopt;
  return static_cast<uint32_t>(target);
}

// The value that the i386 GOT pointer holds in position-independent code. A .got.plt segment wins
// wherever it stands in the list; .got is the fallback, and 0 means that neither exists.
uint32_t got_base(const Image &image) {
  uint32_t base = 0;
  for (const Segment &segment : image.segments) {
    if (segment.name == ".got.plt")
      return segment.start;
    if (segment.name == ".got")
      base = segment.start;
  }
  return base;
}

// The name of what a call lands in: a PLT stub, a function of the image, or a
// GOT slot read by `call [slot]` (code built without a PLT).
std::vector<std::string> callee_names(const Image &image, const decoded &call) {
  std::vector<std::string> names;
  // A direct call is settled here, even if no name was found; the slot forms below are for calls
  // through memory. A function counts only when the call lands on its first byte.
  if (const std::optional<uint32_t> target = branch_target(call)) {
    if (const std::string *stub = image.plt_name(*target))
      names.push_back(*stub);
    const ImageFunction *function = image.function_at(*target);
    if (function && function->start == *target) {
      names.push_back(function->name);
      names.insert(names.end(), function->aliases.begin(), function->aliases.end());
    }
    return names;
  }
  const ZydisDecodedOperand &op = call.ops[0];
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE)
    return names;
  const uint64_t disp = op.mem.disp.has_displacement ? static_cast<uint64_t>(op.mem.disp.value) : 0;
  // The slot's address depends on the base: with rip it counts from the end of the call, so a
  // 6-byte call at 0x401000 with displacement 0x2fe2 reads 0x403fe8; without a base the
  // displacement is the address; on i386 another base register is taken for the GOT pointer. Sums
  // are cut to 32 bits, which makes negative displacements come out right.
  uint32_t slot = 0;
  if (op.mem.base == ZYDIS_REGISTER_RIP)
    slot = static_cast<uint32_t>(call.end() + disp);
  else if (op.mem.base == ZYDIS_REGISTER_NONE)
    slot = static_cast<uint32_t>(disp);
  else if (image.bitness == 32)
    slot = static_cast<uint32_t>(got_base(image) + disp);
  else
    return names;
  auto found = image.got_slots.find(slot);
  if (found != image.got_slots.end())
    names.push_back(found->second);
  return names;
}

// Where control goes after an instruction: on to the following one (next), there or to a target
// (branch), to one target (jump), to a table's targets (indirect), or nowhere that is followed
// (stop).
enum class flow_kind { next, branch, jump, indirect, stop };

// What the walk keeps of an instruction. The decoded form is not stored; the final listing decodes
// the address again.
struct code_item {
  uint8_t length;
  flow_kind kind;
  std::vector<uint32_t> targets;  // branch/jump: one; indirect: the table's
};

// Calls count as next, because the callee is a function of its own and control is expected back at
// the following instruction.
flow_kind classify(const Image &image, const decoded &d) {
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_SYSRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
      return flow_kind::stop;
    case ZYDIS_MNEMONIC_JMP:
      if (d.ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
        return flow_kind::jump;
      if (d.ops[0].type == ZYDIS_OPERAND_TYPE_POINTER)
        return flow_kind::stop;  // far jump: no target within this image's model
      return flow_kind::indirect;
    case ZYDIS_MNEMONIC_CALL:
      // One matching name among stub, function and aliases ends the path. Without this, the bytes
      // after a call to abort, which may be padding or the next routine, would be decoded as
      // reachable code.
      for (const std::string &name : callee_names(image, d))
        if (is_noreturn_name(name))
          return flow_kind::stop;
      return flow_kind::next;
    default:
      // The category covers the conditional jumps as well as loop and jrcxz, which also either
      // jump or fall through.
      return d.insn.meta.category == ZYDIS_CATEGORY_COND_BR ? flow_kind::branch : flow_kind::next;
  }
}

// Goes through operand_count, not the visible count, so implicit results are seen too: cdq writes
// edx without showing it as an operand.
bool writes_register(const x86_decoder &x86, const decoded &d, ZydisRegister family) {
  for (int i = 0; i < d.insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
        x86.family(op.reg.value) == family)
      return true;
  }
  return false;
}

bool is_register(const x86_decoder &x86, const ZydisDecodedOperand &op, ZydisRegister family) {
  return op.type == ZYDIS_OPERAND_TYPE_REGISTER && x86.family(op.reg.value) == family;
}

// Index of the last instruction before `before` in the window that writes
// `family`, or -1.
int last_writer(const x86_decoder &x86, const std::vector<decoded> &window, int before,
                ZydisRegister family) {
  // The window is in execution order, so the first hit going backwards is the definition that
  // reaches `before`.
  for (int i = before - 1; i >= 0; --i)
    if (writes_register(x86, window[i], family))
      return i;
  return -1;
}

// The number of table entries that `cmp index, N` followed by an unsigned
// conditional jump allows, looking back from window[before]; the index may have
// been copied between registers on the way (mov, movzx, movsxd).
std::optional<uint64_t> index_bound(const x86_decoder &x86, const std::vector<decoded> &window,
                                    int before, ZydisRegister index) {
  // Walks back until it meets the compare or loses track of the index. Instructions that leave the
  // index register alone are passed over.
  for (int i = before - 1; i >= 0; --i) {
    const decoded &d = window[i];
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_CMP && is_register(x86, d.ops[0], index) &&
        d.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      // The immediate may be sign-extended to 64 bits, so it is cut to the width compared: -1
      // against a 32-bit register becomes 0xffffffff. Width 64 is handled apart because shifting
      // by 64 is undefined.
      const uint64_t limit =
          d.ops[1].imm.value.u & (d.ops[0].size >= 64 ? ~0ull : (1ull << d.ops[0].size) - 1);
      // The first conditional jump after the compare decides. `cmp eax, 5` with ja or jbe admits
      // 0..5, which is 6 entries; with jae or jb it admits 0..4, which is 5. Another condition
      // gives no bound: a signed one, for example, would let negative indexes through.
      for (int j = i + 1; j < before; ++j) {
        switch (window[j].insn.mnemonic) {
          case ZYDIS_MNEMONIC_JNBE:
          case ZYDIS_MNEMONIC_JBE:
            return limit + 1;
          case ZYDIS_MNEMONIC_JNB:
          case ZYDIS_MNEMONIC_JB:
            return limit;
          default:
            if (window[j].insn.meta.category == ZYDIS_CATEGORY_COND_BR)
              return std::nullopt;
        }
      }
      return std::nullopt;
    }
    if (!writes_register(x86, d, index))
      continue;
    // After a register copy the search goes on for the source. With `cmp edi, 5; ja; mov eax, edi;
    // jmp [rax*8+table]` it starts at rax, switches to rdi at the mov and finds the compare there.
    // An index that was computed or loaded from memory ends the search without a bound.
    const bool copy =
        (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV || d.insn.mnemonic == ZYDIS_MNEMONIC_MOVZX ||
         d.insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD) &&
        d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER;
    if (!copy)
      return std::nullopt;
    index = x86.family(d.ops[1].reg.value);
  }
  return std::nullopt;
}

// A recognised table access, in the form shared by the idioms: the reading loop needs no knowledge
// of which one matched. For absolute tables base is 0 and unused.
struct table_read {
  uint32_t table;
  unsigned entry_size;
  bool relative;  // entries are signed offsets from `base`
  uint32_t base;
  ZydisRegister index;
  int load;  // window position of the instruction that reads the table
};

// The value of `base` at window[before] in a table-relative jump: set by
// `lea base, [rip+table]`, or on i386 without one the GOT pointer (table entries
// written as label@GOTOFF).
std::optional<uint32_t> table_base(const x86_decoder &x86, const std::vector<decoded> &window,
                                   int before, ZydisRegister base) {
  // A lea relative to rip occurs only in 64-bit code, where it is the one accepted source of a
  // base. On i386 a base set in whatever other way, or before the window begins, is assumed to be
  // the GOT pointer.
  const int set = last_writer(x86, window, before, base);
  if (set >= 0 && window[set].insn.mnemonic == ZYDIS_MNEMONIC_LEA &&
      window[set].ops[1].mem.base == ZYDIS_REGISTER_RIP) {
    ZyanU64 value = 0;
    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&window[set].insn, &window[set].ops[1],
                                              window[set].address, &value)))
      return static_cast<uint32_t>(value);
    return std::nullopt;
  }
  if (x86.image.bitness == 32)
    return got_base(x86.image);
  return std::nullopt;
}

// The targets of the jump table that the indirect jump at the end of `window`
// goes through, in table order without repeats; empty when it is not one.
std::vector<uint32_t> jump_table_targets(const x86_decoder &x86,
                                         const std::vector<decoded> &window) {
  const Image &image = x86.image;
  const unsigned pointer_size = image.bitness / 8;
  // The window's last element is the jump itself, so the window must not be empty; window_before
  // puts the jump in first.
  const int jump = static_cast<int>(window.size()) - 1;
  const ZydisDecodedOperand &via = window[jump].ops[0];
  std::optional<table_read> read;

  // Accepts a plain `[table + index*size]`. A scale other than the pointer size cannot step
  // through a table of addresses, and a base register would make the table's place unknown.
  auto absolute_table = [&](const ZydisDecodedOperand &mem, int at) -> std::optional<table_read> {
    if (mem.type != ZYDIS_OPERAND_TYPE_MEMORY || mem.mem.base != ZYDIS_REGISTER_NONE ||
        mem.mem.index == ZYDIS_REGISTER_NONE || mem.mem.scale != pointer_size)
      return std::nullopt;
    return table_read{static_cast<uint32_t>(mem.mem.disp.value),
                      pointer_size,
                      false,
                      0,
                      x86.family(mem.mem.index),
                      at};
  };

  if (via.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    // jmp [table + index*4] (i386) or jmp [table + index*8] (x86-64)
    read = absolute_table(via, jump);
  } else if (via.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    // A jump through a register is explained by the instruction that last wrote it. When that lies
    // before the window, no table is reported.
    const ZydisRegister target = x86.family(via.reg.value);
    const int def = last_writer(x86, window, jump, target);
    if (def < 0)
      return {};
    const decoded &d = window[def];
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY) {
      // mov reg, [table + index*size]; jmp reg
      read = absolute_table(d.ops[1], def);
    } else if (d.insn.mnemonic == ZYDIS_MNEMONIC_ADD &&
               d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY) {
      // add base, [base + index*4 + table-base]; jmp base (i386 PIC, base the GOT)
      const ZydisDecodedOperand &mem = d.ops[1];
      // The base is wanted as it was before the add, which overwrites the same register with the
      // target. With the GOT at 0x804c000 and a displacement of -0x1f00 the table starts at
      // 0x804a100, while its entries stay relative to 0x804c000.
      const std::optional<uint32_t> base_value = table_base(x86, window, def, target);
      if (base_value && mem.size == 32 && x86.family(mem.mem.base) == target &&
          mem.mem.index != ZYDIS_REGISTER_NONE && mem.mem.scale == 4)
        read = table_read{*base_value + static_cast<uint32_t>(mem.mem.disp.value),
                          4,
                          true,
                          *base_value,
                          x86.family(mem.mem.index),
                          def};
    } else if (d.insn.mnemonic == ZYDIS_MNEMONIC_ADD &&
               d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER) {
      // load entry; add entry, base; jmp entry — either register of the add
      // may be the one that holds the loaded entry.
      const ZydisRegister sides[2] = {x86.family(d.ops[0].reg.value),
                                      x86.family(d.ops[1].reg.value)};
      // Tries each register of the add as the loaded entry and the other as the base. A try
      // succeeds only if the load itself is addressed through that base, which keeps unrelated
      // additions out.
      for (int side = 0; side < 2 && !read; ++side) {
        const ZydisRegister entry = sides[side], base = sides[1 - side];
        const int load = last_writer(x86, window, def, entry);
        if (load < 0)
          continue;
        const decoded &l = window[load];
        const ZydisDecodedOperand &mem = l.ops[1];
        // The 32-bit entry is sign-extended by movsxd in 64-bit code and loaded by a plain 32-bit
        // mov in i386 code.
        const bool loads = l.insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD ||
                           (l.insn.mnemonic == ZYDIS_MNEMONIC_MOV && l.ops[0].size == 32);
        if (!loads || mem.type != ZYDIS_OPERAND_TYPE_MEMORY || mem.size != 32 ||
            x86.family(mem.mem.base) != base || mem.mem.index == ZYDIS_REGISTER_NONE ||
            mem.mem.scale != 4)
          continue;
        const std::optional<uint32_t> base_value = table_base(x86, window, load, base);
        if (!base_value)
          continue;
        // The displacement is added to the table's address but not to the base: entries are
        // relative to what the register holds.
        const uint32_t disp = static_cast<uint32_t>(mem.mem.disp.value);
        read =
            table_read{*base_value + disp, 4, true, *base_value, x86.family(mem.mem.index), load};
      }
    }
  }
  if (!read)
    return {};
  // Searched from the load and not from the jump, since the load may overwrite the index, as
  // `movsxd rax, [rdx+rax*4]` does.
  const std::optional<uint64_t> count = index_bound(x86, window, read->load, read->index);
  // Without a bound the table's end is unknown, so nothing is read. The zero test also catches a
  // 64-bit limit whose + 1 wrapped around.
  if (!count || *count == 0 || *count > max_table_entries)
    return {};

  std::vector<uint32_t> targets;
  std::set<uint32_t> seen;
  for (uint64_t i = 0; i < *count; ++i) {
    // Computed in 64 bits, so that a table near the top of the address space ends the loop and
    // does not wrap to address 0.
    const uint64_t at = read->table + i * read->entry_size;
    if (at > 0xFFFFFFFFu)
      break;
    std::optional<uint32_t> entry;
    // A 64-bit entry above 4 GiB is no address of this image and leaves entry empty, which ends
    // the table just as an unreadable one does. Targets found before that are kept.
    if (read->entry_size == 8) {
      const std::optional<uint64_t> wide = image.read64(static_cast<uint32_t>(at));
      if (wide && *wide <= 0xFFFFFFFFu)
        entry = static_cast<uint32_t>(*wide);
    } else {
      entry = image.read32(static_cast<uint32_t>(at));
    }
    if (!entry)
      break;
    // Unsigned addition wraps, so negative offsets work: base 0x402000 plus entry 0xfffff100 gives
    // 0x401100.
    const uint32_t target = read->relative ? read->base + *entry : *entry;
    size_t available = 0;
    if (!image.code_at(target, &available))
      continue;  // not code: a misread table entry
    // Several cases often share a label; one successor edge per target is enough, at the place of
    // its first entry.
    if (seen.insert(target).second)
      targets.push_back(target);
  }
  return targets;
}

// Holds bare names, without suffix or parameters, because is_noreturn_name strips both before it
// looks. The set is built at the first call and shared from then on.
const std::set<std::string> &noreturn_names() {
  static const std::set<std::string> names = {
      "abort",
      "exit",
      "_exit",
      "_Exit",
      "quick_exit",
      "thrd_exit",
      "pthread_exit",
      "__stack_chk_fail",
      "__stack_chk_fail_local",
      "__fortify_fail",
      "__chk_fail",
      "__assert_fail",
      "__assert_perror_fail",
      "__assert",
      "__libc_fatal",
      "__libc_start_main",
      "longjmp",
      "_longjmp",
      "siglongjmp",
      "__longjmp_chk",
      "err",
      "errx",
      "verr",
      "verrx",
      "_Unwind_Resume",
      "__cxa_throw",
      "__cxa_rethrow",
      "__cxa_bad_cast",
      "__cxa_bad_typeid",
      "__cxa_throw_bad_array_new_length",
      "__cxa_call_unexpected",
      "__cxa_call_terminate",
      "__cxa_pure_virtual",
      "__cxa_deleted_virtual",
      "std::terminate",
      "std::unexpected",
      "std::abort",
      "std::exit",
      "std::_Exit",
      "std::quick_exit",
      "std::rethrow_exception",
  };
  return names;
}

}  // namespace

bool is_noreturn_name(const std::string &name) {
  // Without an '@' find returns npos and the whole name stays.
  std::string plain = name.substr(0, name.find('@'));
  const size_t parameters = plain.find('(');
  // A '(' at the very start belongs to a name such as `(anonymous namespace)::f`; cutting there
  // would leave nothing.
  if (parameters != std::string::npos && parameters > 0)
    plain.resize(parameters);
  // libstdc++'s throwers: std::__throw_length_error(char const*) and the rest.
  return noreturn_names().count(plain) != 0 || plain.compare(0, 14, "std::__throw_") == 0;
}

// Nothing when ea is not in code or its bytes do not decode. It sets up a decoder for each call,
// so loops over many addresses use one x86_decoder of their own instead.
std::optional<Instruction> decode_at(const Image &image, uint32_t ea) {
  const x86_decoder x86(image);
  decoded d;
  if (!x86.decode(ea, d))
    return std::nullopt;
  return Instruction{ea, d.insn.length, x86.text(d)};
}

// Sweeps straight through the range, whatever the jumps in it do. The range limits where
// instructions start: the last one may reach past end.
std::vector<Instruction> disassemble_range(const Image &image, uint32_t start, uint32_t end) {
  const x86_decoder x86(image);
  std::vector<Instruction> listing;
  decoded d;
  for (uint32_t ea = start; ea < end;) {
    size_t available = 0;
    // decode fails in the same way for unmapped addresses and for bad bytes, so the first case is
    // told apart here: it ends the listing, whereas a bad byte is listed by itself and the sweep
    // tries again one byte further.
    if (!image.code_at(ea, &available))
      break;
    if (!x86.decode(ea, d)) {
      listing.push_back({ea, 1, "(bad)"});
      ++ea;
      continue;
    }
    listing.push_back({ea, d.insn.length, x86.text(d)});
    if (d.end() < ea)
      break;
    ea = d.end();
  }
  return listing;
}

// Works in three passes: a walk that decodes reachable instructions and notes block starts
// (leaders), the cutting into blocks with successors kept as addresses, and the replacement of
// those addresses by block numbers. With no_external_blocks, edges that leave the function are
// dropped; otherwise each outside target gets a block of its own.
FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks) {
  const x86_decoder x86(image);
  std::map<uint32_t, code_item> code;
  // The entry starts a block even if nothing jumps to it.
  std::set<uint32_t> leaders{function.start};
  // How each address was first reached, for looking back from an indirect jump.
  std::unordered_map<uint32_t, uint32_t> reached_from;

  // Instructions leading to `jump`, oldest first, following fall-through and
  // then the first jump that reached the start of a run.
  auto window_before = [&](const decoded &jump) {
    std::vector<decoded> window{jump};
    uint32_t at = jump.address;
    // The limit is also what ends the walk in a loop, where reached_from leads round in a circle.
    for (int i = 0; i < table_window; ++i) {
      auto from = reached_from.find(at);
      if (from == reached_from.end())
        break;
      decoded d;
      if (!x86.decode(from->second, d))
        break;
      window.push_back(d);
      at = from->second;
    }
    std::reverse(window.begin(), window.end());
    return window;
  };

  // An explicit worklist: a long chain of blocks must not grow the stack.
  std::vector<uint32_t> work{function.start};
  while (!work.empty()) {
    uint32_t ea = work.back();
    work.pop_back();
    decoded d;
    // A run ends at the function's bounds, at an address that was already decoded, or at bytes
    // that do not decode. The check goes by start address, so a jump into the middle of an
    // instruction is decoded as a run of its own.
    while (function.contains(ea) && !code.count(ea) && x86.decode(ea, d)) {
      code_item item{d.insn.length, classify(image, d), {}};
      if (item.kind == flow_kind::branch || item.kind == flow_kind::jump) {
        if (const std::optional<uint32_t> target = branch_target(d))
          item.targets.push_back(*target);
      } else if (item.kind == flow_kind::indirect) {
        // Looks back over the links recorded so far, so the table is judged by the path on which
        // the walk came to the jump.
        item.targets = jump_table_targets(x86, window_before(d));
      }
      // Targets outside the function are not walked, but they stay in the item and become outside
      // blocks later.
      for (uint32_t target : item.targets) {
        if (!function.contains(target))
          continue;
        leaders.insert(target);
        // emplace keeps an earlier link, so the first jump to an address wins; the assignment for
        // fall-through further down replaces it, because straight-line code is the better place to
        // look for a bounds check.
        reached_from.emplace(target, ea);
        work.push_back(target);
      }
      const bool falls_through = item.kind == flow_kind::next || item.kind == flow_kind::branch;
      const uint32_t next = d.end();
      code.emplace(ea, std::move(item));
      if (!falls_through)
        break;
      // item has been moved from by now, so the kind is read from the map. A conditional jump ends
      // its block, which makes the instruction after it a leader.
      if (code.find(ea)->second.kind == flow_kind::branch)
        leaders.insert(next);
      reached_from[next] = ea;
      ea = next;
    }
  }

  // The entry becomes block 0 whatever its address; the rest follow in ascending order. Leaders
  // that did not decode get no block.
  std::vector<uint32_t> starts{function.start};
  for (uint32_t leader : leaders)
    if (leader != function.start && code.count(leader))
      starts.push_back(leader);
  if (!code.count(function.start))
    starts.clear();  // the entry itself does not decode: an empty flow
  std::unordered_map<uint32_t, int> block_at;
  for (size_t i = 0; i < starts.size(); ++i)
    block_at.emplace(starts[i], static_cast<int>(i));

  FunctionFlow flow;
  flow.own_block_count = static_cast<int>(starts.size());
  // Successors are first kept as addresses; outside ones are numbered once the
  // own blocks are all known.
  std::vector<std::vector<uint32_t>> successor_addresses(starts.size());
  std::set<uint32_t> outside;
  for (size_t b = 0; b < starts.size(); ++b) {
    uint32_t last = starts[b];
    for (;;) {
      const code_item &item = code.at(last);
      const uint32_t next = last + item.length;
      // A block grows while control simply goes on, the next address starts no other block and an
      // instruction was decoded there.
      if (item.kind != flow_kind::next || leaders.count(next) || !code.count(next))
        break;
      last = next;
    }
    const code_item &item = code.at(last);
    const uint32_t next = last + item.length;
    flow.blocks.push_back({starts[b], next, {}});
    std::vector<uint32_t> &to = successor_addresses[b];
    // Fall-through comes before the jump targets, so a conditional block lists its not-taken side
    // first.
    if (item.kind == flow_kind::next || item.kind == flow_kind::branch)
      to.push_back(next);
    if (item.kind != flow_kind::next && item.kind != flow_kind::stop)
      to.insert(to.end(), item.targets.begin(), item.targets.end());
    // Keep only what lands on an own block or leaves the function.
    to.erase(std::remove_if(to.begin(), to.end(),
                            [&](uint32_t ea) {
                              if (block_at.count(ea))
                                return false;
                              // A target inside the function without a block is one that did not
                              // decode. Its edge is dropped, since there is no block to point at.
                              return function.contains(ea) || no_external_blocks;
                            }),
             to.end());
    for (uint32_t ea : to)
      if (!function.contains(ea))
        outside.insert(ea);
  }
  // Outside blocks are numbered after the own ones, in address order, which is what makes
  // own_block_count the dividing line.
  for (uint32_t ea : outside) {
    block_at.emplace(ea, static_cast<int>(flow.blocks.size()));
    const std::optional<Instruction> there = decode_at(image, ea);
    // An outside block covers one instruction, or one byte when nothing decodes there. At the last
    // address the end stays equal to the start, because adding 1 would wrap to 0.
    const uint32_t end = there ? there->end() : ea == 0xFFFFFFFFu ? ea : ea + 1;
    flow.blocks.push_back({ea, end, {}});
  }
  // Runs over the own blocks alone, so outside blocks keep an empty successor list. The lookup
  // with at succeeds because the filter above left just own starts and addresses collected in
  // outside.
  for (size_t b = 0; b < successor_addresses.size(); ++b)
    for (uint32_t ea : successor_addresses[b])
      flow.blocks[b].successors.push_back(block_at.at(ea));

  flow.instructions.reserve(code.size());
  decoded d;
  // The map is ordered by address, so the listing is too, regardless of the order in which the
  // walk found the code.
  for (const auto &entry : code)
    if (x86.decode(entry.first, d))
      flow.instructions.push_back({entry.first, d.insn.length, x86.text(d)});
  return flow;
}

}  // namespace sim
