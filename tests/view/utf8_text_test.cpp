// Text made well-formed UTF-8 for the JSON and XML writers.
#include "utf8_text.hpp"

#include <gtest/gtest.h>

namespace {

using sim::view::terminal_text;
using sim::view::valid_utf8;

// A macro rather than a constant, so that it joins the string literals beside it. The literal
// boundary also ends a hex escape, which would otherwise take in hex digits that follow.
#define FFFD "\xEF\xBF\xBD"

// A cut sequence yields one replacement for the part that was still valid: E2 82 before "(" gives
// one. Where the second byte is already impossible after its lead, each byte gets its own: E0 80
// AF gives three.
TEST(Utf8Text, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    const char *name;
    std::string in, want;
  };
  // Inputs with a NUL inside are built with an explicit length, because a plain literal would end
  // at the NUL. Of the noncharacters, U+FFFE and U+FFFF are replaced, one mark for each three-byte
  // sequence, while U+FDD0 passes through.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii and controls stay", std::string("a\x01\t\x7f\0z", 6),
       std::string("a\x01\t\x7f\0z", 6)},
      {"two, three and four bytes stay", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself stays", FFFD, FFFD},
      {"stray 0xff", "a\xFF.", "a" FFFD "."},
      {"lone continuation bytes, one each", "\x80\xBF", FFFD FFFD},
      {"lead without its continuation", "\xC3(", FFFD "("},
      {"lead at the end", "x\xC3", "x" FFFD},
      {"cut three-byte sequence is one subpart", "\xE2\x82(", FFFD "("},
      {"cut four-byte sequence is one subpart", "\xF0\x9F\x98", FFFD},
      {"overlong two bytes", "\xC0\xAF", FFFD FFFD},
      {"overlong three bytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"past U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"leads that never start a sequence", "\xF5\xF8\xFE", FFFD FFFD FFFD},
      {"noncharacters that XML refuses", "\xEF\xBF\xBE\xEF\xBF\xBF", FFFD FFFD},
      {"a neighbouring noncharacter is kept", "\xEF\xB7\x90", "\xEF\xB7\x90"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(valid_utf8(c.in), c.want) << c.name;
}

// Any three bytes from the edges of the ranges: what comes out is
// well-formed, so a second pass leaves it as it is.
TEST(Utf8Text, OutputIsAFixedPoint) {
  // The values from 0x80 to 0xBF include the limits of a second byte: A0 is the lowest after E0,
  // 9F the highest after ED, 90 the lowest after F0 and 8F the highest after F4. With three bytes,
  // a four-byte lead is always cut short.
  const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  size_t strings = 0;
  for (unsigned char a : bytes)
    for (unsigned char b : bytes)
      for (unsigned char c : bytes) {
        const std::string in{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        const std::string once = valid_utf8(in);
        // This shows only that the output is stable. Which replacements are right is settled by
        // the table in the test above.
        EXPECT_EQ(valid_utf8(once), once);
        ++strings;
      }
  // 20 edge values in three places make 20 * 20 * 20 = 8000 strings, so a change to the list must
  // change this number too.
  EXPECT_EQ(strings, 8000u);
}

// What reaches a terminal holds no byte that it would obey.
TEST(Utf8Text, TerminalTextShowsControlsInCaretNotation) {
  struct Case {
    const char *name;
    std::string in, want;
  };
  // The CSI literal is split after \x9b because the digits of "31m" would otherwise be read as
  // part of the escape. A bare 0x9b is not a C1 control here but ill-formed UTF-8, hence U+FFFD.
  const Case cases[] = {
      {"plain text stays", "main+0x1c", "main+0x1c"},
      {"escape sequence", "\x1b[2J\x1b]0;owned\x07", "^[[2J^[]0;owned^G"},
      {"NUL, tab, newline and carriage return", std::string("a\0\t\n\rb", 6), "a^@^I^J^Mb"},
      {"unit separator and DEL", "\x1f\x7f", "^_^?"},
      {"C1 controls: CSI and the one before NBSP", "\xC2\x9b" "31m\xC2\x80\xC2\x9f",
       "M-^[31mM-^@M-^_"},
      {"NBSP and other letters stay", "\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC"},
      {"ill-formed bytes become U+FFFD first", "\x9b[0m\xFF", FFFD "[0m" FFFD},
  };
  for (const Case &c : cases)
    EXPECT_EQ(terminal_text(c.in), c.want) << c.name;
}

// Any two bytes: no control byte of C0, DEL or a C1 sequence comes out.
TEST(Utf8Text, TerminalTextLeavesNoControl) {
  // The counters are wider than a byte, as an unsigned char would wrap from 255 to 0 and the loop
  // would not end.
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      const std::string out = terminal_text(std::string{static_cast<char>(a), static_cast<char>(b)});
      for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << a << " " << b;
        // Bytes from 80 to 9F are ordinary continuations after other leads, so they are refused
        // only after C2, where they encode C1 controls. C2 A0, the no-break space, is the first
        // pair allowed.
        if (c == 0xC2 && i + 1 < out.size()) {
          ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xA0) << a << " " << b;
        }
      }
    }
}

}  // namespace
