/*
 * Finds where a branch goes from one line of disassembly text, giving an address or a name.
 * branch_target cuts the line at the semicolon, splits it into words, skips prefixes and gives up
 * unless the next word is a known branch mnemonic. An address in the trailing comment wins over
 * the operand; without one, the operand is tried as a number, then as a loc_ label, then as a
 * name. A result with an address leaves the name empty.
 */
#include "branch_target.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace sim::view {

namespace {

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

// Hexadecimal digits (after an optional 0x), the whole of text.
std::optional<ea_t> hex_number(const std::string &text, size_t from = 0) {
  // compare throws when from lies past the end of text, so a caller must first know that text has
  // at least from characters.
  if (text.compare(from, 2, "0x") == 0)
    from += 2;
  // A bare "0x" leaves no digits and gives nothing. The limit of eight digits keeps the value
  // within 32 bits.
  if (from >= text.size() || text.size() - from > 8)
    return std::nullopt;
  for (size_t i = from; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i])))
      return std::nullopt;
  return static_cast<ea_t>(std::strtoul(text.c_str() + from, nullptr, 16));
}

bool is_branch(const std::string &mnemonic) {
  return (mnemonic.size() > 1 && mnemonic[0] == 'j') || mnemonic == "call" ||
         mnemonic.compare(0, 4, "loop") == 0;
}

// AArch64's direct branches, which name their target last: `b`, `bl`,
// `b.ne`, `cbz x1, loc_...`, `tbnz w0, #0x3, loc_...`.
bool is_aarch64_branch(const std::string &mnemonic) {
  return mnemonic == "b" || mnemonic == "bl" || mnemonic.compare(0, 2, "b.") == 0 ||
         mnemonic == "cbz" || mnemonic == "cbnz" || mnemonic == "tbz" || mnemonic == "tbnz";
}

}  // namespace

std::optional<BranchTarget> branch_target(const std::string &text) {
  const size_t semicolon = text.find(';');
  const std::vector<std::string> words = words_of(text.substr(0, semicolon));
  // Prefixes before the mnemonic: bnd jmp, notrack jmp.
  size_t m = 0;
  while (m < words.size() && (words[m] == "bnd" || words[m] == "notrack"))
    ++m;
  const bool aarch64 = m < words.size() && is_aarch64_branch(words[m]);
  if (m >= words.size() || (!is_branch(words[m]) && !aarch64))
    return std::nullopt;
  BranchTarget target;
  if (semicolon != std::string::npos) {
    const std::vector<std::string> comment = words_of(text.substr(semicolon + 1));
    if (!comment.empty() && (target.address = hex_number(comment.front())))
      return target;
  }
  if (m + 1 >= words.size())
    return std::nullopt;
  // Sizes and distances before the operand: short, near ptr, qword ptr, ...
  static const char *const keywords[] = {"short", "near",  "far",   "ptr",   "byte",
                                         "word",  "dword", "fword", "qword", "tbyte"};
  // For `tbnz w0, #0x3, loc_401154` k is 3, the last word. For `jmp short loc_401154` k starts at
  // 1 and the loop moves it past "short" to 2. The loop never passes the last word, so words[k]
  // exists.
  size_t k = aarch64 ? words.size() - 1 : m + 1;
  while (!aarch64 && k + 1 < words.size() &&
         std::any_of(std::begin(keywords), std::end(keywords),
                     [&](const char *w) { return words[k] == w; }))
    ++k;
  const std::string &operand = words[k];
  // Memory operands and operand lists name no fixed target: `jmp qword ptr [rip+0x2fe2]` stops
  // here with k at 3.
  if (operand.find('[') != std::string::npos || operand.find(',') != std::string::npos)
    return std::nullopt;
  // An operand that starts with 0x is a number or nothing; it never falls through to become a
  // name.
  if (operand.compare(0, 2, "0x") == 0) {
    target.address = hex_number(operand);
    return target.address ? std::optional<BranchTarget>(target) : std::nullopt;
  }
  // A label such as `loc_start` has no hexadecimal tail, so address stays empty and the operand
  // goes on to be taken as a name.
  if (operand.compare(0, 4, "loc_") == 0)
    if ((target.address = hex_number(operand, 4)))
      return target;
  // words_of drops empty words, so operand[0] exists.
  if (!std::isalpha(static_cast<unsigned char>(operand[0])) && operand[0] != '_' &&
      operand[0] != '.' && operand[0] != '?' && operand[0] != '$')
    return std::nullopt;
  // A register is no target.
  static const char *const registers[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp",
                                          "rsp", "eax", "ebx", "ecx", "edx", "esi", "edi",
                                          "ebp", "esp", "r8",  "r9",  "r10", "r11", "r12",
                                          "r13", "r14", "r15", "ax",  "bx",  "cx",  "dx"};
  // The second test strips a final d, so `r8d` is compared as `r8` and needs no entry of its own.
  for (const char *r : registers)
    if (operand == r || (operand.size() > 1 && operand[0] == 'r' && operand.back() == 'd' &&
                         operand.substr(0, operand.size() - 1) == r))
      return std::nullopt;
  target.name = operand;
  return target;
}

}  // namespace sim::view
