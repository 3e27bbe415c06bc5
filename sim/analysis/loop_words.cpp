/*
 * Puts operands, numbers and exit conditions into the words shown to a reader. condition_words
 * takes the operation that set the flags and the condition that was tested, and picks the wording
 * by the kind of operation: a compare relates its two operands, a test relates a value to zero,
 * and others speak of their result. Operands go through operand_words, which asks InstructionFacts
 * for register and address names. Conditions with no wording of their own end in a general phrase,
 * so a text always comes back.
 */
#include "loop_words.hpp"

#include <cstdio>

namespace sim::analysis {

namespace {

// The words end in a space so they can stand right before the bracket; another size adds nothing.
const char *size_words(unsigned size) {
  switch (size) {
    case 1: return "byte ";
    case 2: return "word ";
    case 4: return "dword ";
    case 8: return "qword ";
    case 16: return "xmmword ";
    default: return "";
  }
}

// Signed and unsigned conditions share a symbol, and signed_note tells them apart. Conditions that
// are no ordering or equality, such as negative, give nullptr, which callers must check.
const char *relation(Condition c) {
  switch (c) {
    case Condition::equal: return "==";
    case Condition::not_equal: return "!=";
    case Condition::below:
    case Condition::less: return "<";
    case Condition::below_equal:
    case Condition::less_equal: return "<=";
    case Condition::above:
    case Condition::greater: return ">";
    case Condition::above_equal:
    case Condition::greater_equal: return ">=";
    default: return nullptr;
  }
}

bool is_signed(Condition c) {
  return c == Condition::less || c == Condition::less_equal || c == Condition::greater ||
         c == Condition::greater_equal;
}

std::string signed_note(Condition c) { return is_signed(c) ? " (signed)" : ""; }

}  // namespace

// From -9 to 9 the number is decimal, beyond that hexadecimal with the sign in front: 10 gives 0xa
// and -20 gives -0x14.
std::string number_words(int64_t value) {
  if (value > -10 && value < 10)
    return std::to_string(value);
  char text[24];
  if (value < 0)
    std::snprintf(text, sizeof text, "-0x%llx", static_cast<unsigned long long>(-value));
  else
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string operand_words(const Operand &o, const InstructionFacts &facts) {
  switch (o.kind) {
    case Operand::Kind::reg:
      return facts.register_name(o.reg, o.size);
    case Operand::Kind::imm:
      return number_words(o.value);
    case Operand::Kind::mem: {
      std::string inside;
      // Address registers are named at 8 bytes; o.size is the width of the access, not of the
      // address.
      if (o.base != no_register)
        inside = facts.register_name(o.base, 8);
      if (o.index != no_register) {
        inside += (inside.empty() ? "" : "+") + facts.register_name(o.index, 8);
        if (o.scale > 1)
          inside += "*" + std::to_string(o.scale);
      }
      if (o.absolute) {
        inside += (inside.empty() ? "" : "+") +
                  facts.address_name(static_cast<uint32_t>(o.value));
      } else if (o.value != 0 || inside.empty()) {
        // A negative number brings its own sign, so rbp with -0x14 reads [rbp-0x14] and not
        // [rbp+-0x14]. A zero displacement is written only when nothing else stands in the
        // brackets.
        const std::string disp = number_words(o.value);
        inside += (o.value < 0 || inside.empty()) ? disp : "+" + disp;
      }
      return size_words(o.size) + ("[" + inside + "]");
    }
    case Operand::Kind::none:
      break;
  }
  return "?";
}

std::string condition_words(const Operation &setter, Condition when,
                            const InstructionFacts &facts) {
  const std::string a = operand_words(setter.dst, facts);
  const char *rel = relation(when);
  if (setter.kind == Operation::Kind::compare && rel != nullptr) {
    Operand b = setter.src;
    // A sign-extended immediate reads as the listing spells it: cmp esi, 0xc6ef3720.
    if (b.is_imm() && !is_signed(when) && b.value < 0 && setter.dst.size < 8)
      b.value &= (int64_t(1) << (8 * setter.dst.size)) - 1;
    return a + " " + rel + " " + operand_words(b, facts) + signed_note(when);
  }
  if (setter.kind == Operation::Kind::test) {
    const bool itself = same_operand(setter.dst, setter.src);
    const std::string value = itself ? a : "(" + a + " & " + operand_words(setter.src, facts) + ")";
    // After a test the carry and overflow are clear: below is never, above
    // is nonzero, less is negative.
    switch (when) {
      // Below or equal means carry or zero; with the carry clear only zero is left.
      case Condition::equal:
      case Condition::below_equal: return value + " == 0";
      case Condition::not_equal:
      case Condition::above: return value + " != 0";
      case Condition::negative:
      case Condition::less: return value + " < 0 (signed)";
      case Condition::not_negative:
      case Condition::greater_equal: return value + " >= 0 (signed)";
      case Condition::less_equal: return value + " <= 0 (signed)";
      case Condition::greater: return value + " > 0 (signed)";
      default: break;
    }
  }
  const std::string after = std::string(" after ") + setter.mnemonic;
  switch (when) {
    case Condition::equal: return a + " == 0" + after;
    case Condition::not_equal: return a + " != 0" + after;
    case Condition::negative: return a + " < 0" + after;
    case Condition::not_negative: return a + " >= 0" + after;
    default: break;
  }
  // A sub overwrites its destination, but its flags order the two values it started from, hence
  // "before sub". Equality and sign were handled above as statements about the result.
  if (rel != nullptr && (setter.kind == Operation::Kind::sub))
    return a + " " + rel + " " + operand_words(setter.src, facts) + signed_note(when) +
           " before sub";
  return std::string("a condition on the flags of ") + setter.mnemonic;
}

}  // namespace sim::analysis
