/*
 * Turns one decoded x86 instruction into Intel-syntax text in which addresses appear as symbol
 * names. Formatting goes through a Zydis formatter with two hooks, one replacing condition-code
 * spellings and one replacing absolute addresses; whatever a hook does not handle goes to the
 * Zydis function it displaced. The address hook asks a single lookup for the name and records each
 * address it replaced, and that record becomes the trailing address comment once Zydis is done.
 * Each formatting call carries its own state through the Zydis user data pointer, while the
 * formatter itself is set up once in the constructor.
 */
#include "x86_text.hpp"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

enum class reference_kind : uint8_t { call, jump, data };

// A memory operand is data even in a call: `call [slot]` names the slot, not the callee. Any
// immediate that reaches the address hook outside a call counts as a jump target.
reference_kind reference_of(const ZydisDecodedInstruction &insn, const ZydisDecodedOperand &op) {
  if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
    return reference_kind::data;
  if (insn.meta.category == ZYDIS_CATEGORY_CALL)
    return reference_kind::call;
  return reference_kind::jump;
}

// Zero-padded to eight digits, so 0x401150 with `loc_` gives `loc_00401150`. names_address
// compares whole strings and relies on this fixed width.
std::string hex8(const char *prefix, uint32_t ea) {
  char text[24];
  std::snprintf(text, sizeof text, "%s%08x", prefix, ea);
  return text;
}

// loc_ and sub_ names spell their address out: no comment needs to repeat it.
bool names_address(const std::string &name, uint32_t ea) {
  return name == block_label(ea) || name == hex8("sub_", ea);
}

// The name a listing gives to an address: see address_name.
class address_names {
 public:
  explicit address_names(const Image &image) : image(image) {}

  // The first match wins: function, PLT stub, GOT slot, data object, then executable segment. Only
  // the jump kind changes the result; call and data references get the same name.
  std::optional<std::string> name(uint32_t ea, reference_kind kind) const {
    if (const ImageFunction *f = image.function_at(ea)) {
      if (f->start == ea)
        return f->name;
      // A jump inside a function gets a block label, but a jump to the entry, such as a loop back
      // to it, was already given the function's name above.
      if (kind == reference_kind::jump)
        return block_label(ea);
      // With a function `main` at 0x401134, a call or data reference to 0x401150 gives
      // `main+0x1c`.
      return f->name + offset_text(ea - f->start);
    }
    if (const std::string *stub = image.plt_name(ea))
      return image.format == "PE" ? *stub : *stub + "@plt";
    if (auto slot = image.got_slots.find(ea); slot != image.got_slots.end())
      return image.format == "PE" ? "__imp_" + slot->second : slot->second + "@got";
    if (const ImageFunction *object = data_object_at(ea))
      return object->start == ea ? object->name.str() : object->name + offset_text(ea - object->start);
    // A jump to code that no symbol covers still gets a label. A call or data reference to the
    // same address yields nothing and stays a number.
    if (kind == reference_kind::jump) {
      const Segment *segment = image.segment_at(ea);
      if (segment && segment->executable)
        return block_label(ea);
    }
    return std::nullopt;
  }

 private:
  static std::string offset_text(uint32_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "+0x%x", offset);
    return text;
  }
  const ImageFunction *data_object_at(uint32_t ea) const {
    const std::vector<ImageFunction> &objects = image.data_objects;
    // The objects must be sorted by start address. upper_bound finds the first one starting after
    // ea, so the one before it is the only candidate tested; ea may still lie in a gap behind its
    // end.
    auto after = std::upper_bound(objects.begin(), objects.end(), ea,
                                  [](uint32_t a, const ImageFunction &o) { return a < o.start; });
    if (after == objects.begin())
      return nullptr;
    --after;
    return after->contains(ea) ? &*after : nullptr;
  }

  const Image &image;
};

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
    // Null tells print_mnemonic to keep the Zydis spelling, which already agrees for codes such as
    // jb and jle.
    default:
      return nullptr;
  }
}

// The token has to be opened before the string is fetched, so that the text lands in it. A failing
// status, for example from a full buffer, is passed on and makes format give up.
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

// The hooks are static functions, so this is how they reach the formatter object and the list
// being filled. It lives only for the duration of one format call.
struct x86_formatter::call_state {
  const x86_formatter *self;
  std::vector<std::pair<uint32_t, std::string>> *names;
};

x86_formatter::x86_formatter(const Image &image) : image(image) {
  ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  // Without padding, numbers print at their natural width, 0x28 rather than with leading zeros.
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE,
                            ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_DISP_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
  ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  const void *hook = reinterpret_cast<const void *>(&print_mnemonic);
  // ZydisFormatterSetHook swaps: it installs the function that hook points to and writes the
  // previous one back. The previous one must be kept, as the hooks fall back on it.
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
    insn.text = "(bad)";
    // Names collected before the failure are dropped, since the text no longer shows them.
    insn.names.clear();
    return insn;
  }
  insn.text = buffer;
  bool first = true;
  // For `call puts@plt` this appends `  ; 0x401030`; further addresses follow after a comma. `jmp
  // loc_00401150` gets nothing, and a skipped name leaves first set, so the semicolon still
  // precedes the first address printed.
  for (const auto &[ea, name] : insn.names) {
    if (names_address(name, ea))
      continue;
    char address[16];
    std::snprintf(address, sizeof address, "0x%x", ea);
    insn.text += (first ? "  ; " : ", ") + std::string(address);
    first = false;
  }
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
  // Operands with no fixed address fail the calculation, and image addresses have 32 bits, so a
  // larger result must not be truncated into the address of an unrelated symbol.
  if (thread_local_offset ||
      !ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(context->instruction, &op, context->runtime_address,
                                             &address)) ||
      address > 0xFFFFFFFFu)
    return state->self->default_address(formatter, buffer, context);
  const uint32_t ea = static_cast<uint32_t>(address);
  const std::optional<std::string> name =
      address_names(state->self->image).name(ea, reference_of(*context->instruction, op));
  // An unnamed address prints as a number and is not recorded, so it is not repeated in the
  // trailing comment.
  if (!name)
    return state->self->default_address(formatter, buffer, context);
  state->names->emplace_back(ea, *name);
  return append_text(buffer, ZYDIS_TOKEN_SYMBOL, *name);
}

std::string block_label(uint32_t ea) { return hex8("loc_", ea); }

std::string address_name(const Image &image, uint32_t ea) {
  // Asking as a data reference means an address inside a function comes back as name plus offset,
  // never as a block label.
  if (std::optional<std::string> name = address_names(image).name(ea, reference_kind::data))
    return *name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", ea);
  return text;
}

}  // namespace sim
