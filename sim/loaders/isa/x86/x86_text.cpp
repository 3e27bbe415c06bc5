#include "x86_text.hpp"

#include <cstdio>

#include "address_names.hpp"

namespace sim {

namespace {

reference_kind reference_of(const ZydisDecodedInstruction &insn, const ZydisDecodedOperand &op) {
  if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
    return reference_kind::data;
  if (insn.meta.category == ZYDIS_CATEGORY_CALL)
    return reference_kind::call;
  return reference_kind::jump;
}

// The condition codes as objdump spells them (je, ja, jg, ...) where Zydis
// spells them otherwise (jz, jnbe, jnle, ...).
const char *conventional_mnemonic(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_JNBE:
      return "ja";
    case ZYDIS_MNEMONIC_JNB:
      return "jae";
    case ZYDIS_MNEMONIC_JZ:
      return "je";
    case ZYDIS_MNEMONIC_JNZ:
      return "jne";
    case ZYDIS_MNEMONIC_JNLE:
      return "jg";
    case ZYDIS_MNEMONIC_JNL:
      return "jge";
    case ZYDIS_MNEMONIC_SETNBE:
      return "seta";
    case ZYDIS_MNEMONIC_SETNB:
      return "setae";
    case ZYDIS_MNEMONIC_SETZ:
      return "sete";
    case ZYDIS_MNEMONIC_SETNZ:
      return "setne";
    case ZYDIS_MNEMONIC_SETNLE:
      return "setg";
    case ZYDIS_MNEMONIC_SETNL:
      return "setge";
    case ZYDIS_MNEMONIC_CMOVNBE:
      return "cmova";
    case ZYDIS_MNEMONIC_CMOVNB:
      return "cmovae";
    case ZYDIS_MNEMONIC_CMOVZ:
      return "cmove";
    case ZYDIS_MNEMONIC_CMOVNZ:
      return "cmovne";
    case ZYDIS_MNEMONIC_CMOVNLE:
      return "cmovg";
    case ZYDIS_MNEMONIC_CMOVNL:
      return "cmovge";
    default:
      return nullptr;
  }
}

ZyanStatus append_text(ZydisFormatterBuffer *buffer, ZydisTokenType token,
                       const std::string &text) {
  ZYAN_CHECK(ZydisFormatterBufferAppend(buffer, token));
  ZyanString *string = nullptr;
  ZYAN_CHECK(ZydisFormatterBufferGetString(buffer, &string));
  ZyanStringView view;
  ZYAN_CHECK(ZyanStringViewInsideBufferEx(&view, text.data(), text.size()));
  return ZyanStringAppend(string, &view);
}

}  // namespace

namespace {

// The value of a plain immediate (not a branch's relative target) as an
// address, when it can be one.
std::optional<uint32_t> immediate_value(const ZydisDecodedInstruction &insn,
                                        const ZydisDecodedOperand &op) {
  if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || op.imm.is_relative ||
      insn.meta.category == ZYDIS_CATEGORY_CALL ||
      insn.meta.category == ZYDIS_CATEGORY_COND_BR ||
      insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR)
    return std::nullopt;
  uint64_t value = op.imm.value.u;
  if (op.size <= 32)
    value &= 0xFFFFFFFFu;
  // Small numbers are counts and flags, whatever lies at such an address.
  if (value > 0xFFFFFFFFu || value < 0x1000)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<uint32_t> code_immediate(const Image &image, const decoded_instruction &d,
                                       const ZydisDecodedOperand &op) {
  const std::optional<uint32_t> value = immediate_value(d.insn, op);
  if (!value || !code_address_name(image, *value))
    return std::nullopt;
  return value;
}

namespace {

// Instructions of a function's start searched for its GOT register, and the
// bytes past them that an operand may be read from it (the way there is
// searched for writes to the register).
constexpr int pic_prologue = 24;
constexpr uint32_t pic_reach = 0x4000;

ZydisRegister thunk_register(const std::string &name) {
  static const std::pair<const char *, ZydisRegister> thunks[] = {
      {"__x86.get_pc_thunk.ax", ZYDIS_REGISTER_EAX}, {"__x86.get_pc_thunk.bx", ZYDIS_REGISTER_EBX},
      {"__x86.get_pc_thunk.cx", ZYDIS_REGISTER_ECX}, {"__x86.get_pc_thunk.dx", ZYDIS_REGISTER_EDX},
      {"__x86.get_pc_thunk.si", ZYDIS_REGISTER_ESI}, {"__x86.get_pc_thunk.di", ZYDIS_REGISTER_EDI},
      {"__x86.get_pc_thunk.bp", ZYDIS_REGISTER_EBP}};
  for (const auto &[thunk, reg] : thunks)
    if (name == thunk)
      return reg;
  return ZYDIS_REGISTER_NONE;
}

}  // namespace

void append_pic_address(const Image &image, const decoded_instruction &d, Instruction &insn) {
  const uint32_t got = image.got_base();
  const ImageFunction *function = image.function_at(d.address);
  if (image.bitness != 32 || got == 0 || function == nullptr)
    return;
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisRegister pic = ZYDIS_REGISTER_NONE;
  uint32_t after = 0;  // where the register holds the GOT's address from
  decoded_instruction at;
  ZydisRegister called = ZYDIS_REGISTER_NONE;
  uint32_t ea = function->start;
  for (int n = 0; n < pic_prologue && ea < d.address && pic == ZYDIS_REGISTER_NONE; ++n) {
    size_t available = 0;
    const uint8_t *code = image.code_at(ea, &available);
    if (!code || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &at.insn, at.ops)))
      return;
    at.address = ea;
    if (called != ZYDIS_REGISTER_NONE && at.insn.mnemonic == ZYDIS_MNEMONIC_ADD &&
        at.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && at.ops[0].reg.value == called &&
        at.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
        ea + static_cast<uint32_t>(at.ops[1].imm.value.u) == got) {
      pic = called;
      after = at.end();
    }
    called = ZYDIS_REGISTER_NONE;
    if (const std::optional<uint32_t> target = branch_target(at);
        target && at.insn.meta.category == ZYDIS_CATEGORY_CALL)
      if (const ImageFunction *thunk = image.function_at(*target); thunk && thunk->start == *target)
        called = thunk_register(thunk->name.str());
    ea = at.end();
  }
  if (pic == ZYDIS_REGISTER_NONE || d.address < after || d.address - after > pic_reach)
    return;
  // Any write to the register on the way, by address whatever the paths,
  // and any call where the register is the caller's to save, loses it.
  const bool caller_saved =
      pic == ZYDIS_REGISTER_EAX || pic == ZYDIS_REGISTER_ECX || pic == ZYDIS_REGISTER_EDX;
  for (ea = after; ea < d.address;) {
    size_t available = 0;
    const uint8_t *code = image.code_at(ea, &available);
    if (!code || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code, available, &at.insn, at.ops)))
      return;
    if (caller_saved && at.insn.meta.category == ZYDIS_CATEGORY_CALL)
      return;
    for (uint8_t i = 0; i < at.insn.operand_count; ++i)
      if (at.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER &&
          (at.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
          ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, at.ops[i].reg.value) == pic)
        return;
    ea += at.insn.length;
  }
  for (uint8_t i = 0; i < d.insn.operand_count_visible; ++i) {
    const ZydisDecodedOperand &op = d.ops[i];
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != pic ||
        op.mem.index != ZYDIS_REGISTER_NONE || op.mem.segment == ZYDIS_REGISTER_FS ||
        op.mem.segment == ZYDIS_REGISTER_GS)
      continue;
    const uint32_t target = got + static_cast<uint32_t>(op.mem.disp.value);
    std::string text = address_name(image, target);
    if (std::optional<std::string> quoted = string_at(image, target))
      text += ", " + *quoted;
    insn.text += (insn.text.find("  ; ") == std::string::npos ? "  ; " : ", ") + text;
  }
}

struct x86_formatter::call_state {
  const x86_formatter *self;
  std::vector<std::pair<uint32_t, std::string>> *names;
  std::vector<std::string> strings;  // the strings the operands point at, quoted
};

x86_formatter::x86_formatter(const Image &image) : image(image) {
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE,
                            ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_DISP_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  const void *hook = reinterpret_cast<const void *>(&print_mnemonic);
  ZydisFormatterSetHook(&formatter, ZYDIS_FORMATTER_FUNC_PRINT_MNEMONIC, &hook);
  default_mnemonic = reinterpret_cast<ZydisFormatterFunc>(const_cast<void *>(hook));
  hook = reinterpret_cast<const void *>(&print_address);
  ZydisFormatterSetHook(&formatter, ZYDIS_FORMATTER_FUNC_PRINT_ADDRESS_ABS, &hook);
  default_address = reinterpret_cast<ZydisFormatterFunc>(const_cast<void *>(hook));
  hook = reinterpret_cast<const void *>(&print_immediate);
  ZydisFormatterSetHook(&formatter, ZYDIS_FORMATTER_FUNC_PRINT_IMM, &hook);
  default_immediate = reinterpret_cast<ZydisFormatterFunc>(const_cast<void *>(hook));
}

Instruction x86_formatter::format(const decoded_instruction &d) const {
  Instruction insn{d.address, d.insn.length, {}, {}};
  char buffer[256];
  call_state state{this, &insn.names, {}};
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &d.insn, d.ops,
                                                    d.insn.operand_count_visible, buffer,
                                                    sizeof buffer, d.address, &state))) {
    insn.text = "(bad)";
    insn.names.clear();
    return insn;
  }
  insn.text = buffer;
  append_address_comment(insn, state.strings);
  return insn;
}

ZyanStatus x86_formatter::print_mnemonic(const ZydisFormatter *formatter,
                                         ZydisFormatterBuffer *buffer,
                                         ZydisFormatterContext *context) {
  const auto *state = static_cast<const call_state *>(context->user_data);
  if (const char *mnemonic = conventional_mnemonic(context->instruction->mnemonic))
    return append_text(buffer, ZYDIS_TOKEN_MNEMONIC, mnemonic);
  return state->self->default_mnemonic(formatter, buffer, context);
}

ZyanStatus x86_formatter::print_address(const ZydisFormatter *formatter,
                                        ZydisFormatterBuffer *buffer,
                                        ZydisFormatterContext *context) {
  auto *state = static_cast<call_state *>(context->user_data);
  const ZydisDecodedOperand &op = *context->operand;
  // fs:[0x28] and the like are offsets into thread-local storage.
  const bool thread_local_offset =
      op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
      (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS);
  ZyanU64 address = 0;
  if (thread_local_offset ||
      !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(context->instruction, &op, context->runtime_address,
                                             &address)) ||
      address > 0xFFFFFFFFu)
    return state->self->default_address(formatter, buffer, context);
  const uint32_t ea = static_cast<uint32_t>(address);
  const std::optional<std::string> name =
      reference_name(state->self->image, ea, reference_of(*context->instruction, op));
  if (op.type == ZYDIS_OPERAND_TYPE_MEMORY)
    if (std::optional<std::string> text = string_at(state->self->image, ea))
      state->strings.push_back(std::move(*text));
  if (!name)
    return state->self->default_address(formatter, buffer, context);
  state->names->emplace_back(ea, *name);
  return append_text(buffer, ZYDIS_TOKEN_SYMBOL, *name);
}

ZyanStatus x86_formatter::print_immediate(const ZydisFormatter *formatter,
                                          ZydisFormatterBuffer *buffer,
                                          ZydisFormatterContext *context) {
  auto *state = static_cast<call_state *>(context->user_data);
  const std::optional<uint32_t> value = immediate_value(*context->instruction, *context->operand);
  if (!value)
    return state->self->default_immediate(formatter, buffer, context);
  const Image &image = state->self->image;
  if (std::optional<std::string> name = code_address_name(image, *value)) {
    state->names->emplace_back(*value, *name);
    return append_text(buffer, ZYDIS_TOKEN_SYMBOL, *name);
  }
  if (std::optional<std::string> text = string_at(image, *value))
    state->strings.push_back(std::move(*text));
  return state->self->default_immediate(formatter, buffer, context);
}

}  // namespace sim
