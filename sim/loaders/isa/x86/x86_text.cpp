/*
 * Turns a decoded instruction into listing text and collects the names of the addresses it
 * mentions. The constructor installs two hooks in a Zydis formatter and keeps the callbacks they
 * replace; format then runs the formatter, which calls the hooks while it writes the text. Each
 * hook either writes its own spelling or passes the work to the replaced callback. What belongs to
 * a single call travels through Zydis' user data pointer, so format can stay const.
 */
#include "x86_text.hpp"

#include <cstdio>

#include "address_names.hpp"

namespace sim {

namespace {

// The operand's type comes first: `call [slot]` reads memory and is a data reference, although its
// category is a call.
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
  // A null result means that Zydis' own spelling stands, which print_mnemonic takes as the sign to
  // use the default callback.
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

// The token has to be appended before the string is fetched, as the string is where that token's
// text goes. The view takes an explicit length and copies nothing, so text must live until the
// append is done. A failed step returns its status, which makes the whole formatting fail.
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

// Lives on format's stack for one call; the hooks are static and reach the formatter object and
// the list of names through it.
struct x86_formatter::call_state {
  const x86_formatter *self;
  std::vector<std::pair<uint32_t, std::string>> *names;
};

x86_formatter::x86_formatter(const Image &image) : image(image) {
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE,
                            ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_DISP_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  // ZydisFormatterSetHook swaps: it installs the function that hook points to and leaves the
  // previous one in hook. That is why the variable is read back after each call and set anew
  // before the second.
  const void *hook = reinterpret_cast<const void *>(&print_mnemonic);
  ZydisFormatterSetHook(&formatter, ZYDIS_FORMATTER_FUNC_PRINT_MNEMONIC, &hook);
  default_mnemonic = reinterpret_cast<ZydisFormatterFunc>(const_cast<void *>(hook));
  hook = reinterpret_cast<const void *>(&print_address);
  ZydisFormatterSetHook(&formatter, ZYDIS_FORMATTER_FUNC_PRINT_ADDRESS_ABS, &hook);
  default_address = reinterpret_cast<ZydisFormatterFunc>(const_cast<void *>(hook));
}

Instruction x86_formatter::format(const decoded_instruction &d) const {
  Instruction insn{d.address, d.insn.length, {}, {}};
  char buffer[256];
  call_state state{this, &insn.names};
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &d.insn, d.ops,
                                                    d.insn.operand_count_visible, buffer,
                                                    sizeof buffer, d.address, &state))) {
    // Also reached when the text does not fit the buffer. The hooks may have added names before
    // the failure, and these would belong to no text, so they are dropped.
    insn.text = "(bad)";
    insn.names.clear();
    return insn;
  }
  insn.text = buffer;
  // Runs last because the names are complete only after the formatter has returned.
  append_address_comment(insn);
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
  const auto *state = static_cast<const call_state *>(context->user_data);
  const ZydisDecodedOperand &op = *context->operand;
  // fs:[0x28] and the like are offsets into thread-local storage.
  const bool thread_local_offset =
      op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
      (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS);
  ZyanU64 address = 0;
  // Falls back to the plain number when the address cannot be computed or lies above 4 GiB, since
  // the image is addressed with 32 bits.
  if (thread_local_offset ||
      !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(context->instruction, &op, context->runtime_address,
                                             &address)) ||
      address > 0xFFFFFFFFu)
    return state->self->default_address(formatter, buffer, context);
  const uint32_t ea = static_cast<uint32_t>(address);
  const std::optional<std::string> name =
      reference_name(state->self->image, ea, reference_of(*context->instruction, op));
  if (!name)
    return state->self->default_address(formatter, buffer, context);
  // The same name goes to the list and into the text, so the two agree.
  state->names->emplace_back(ea, *name);
  return append_text(buffer, ZYDIS_TOKEN_SYMBOL, *name);
}

}  // namespace sim
