// Text as the page holds it: every byte a name may carry stays inside its
// element or its quoted dot string.
#include "page_text.hpp"

#include <gtest/gtest.h>

namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(PageText, EscapesForHtmlAndDot) {
  struct Case {
    const char *name;
    std::string in, html, dot;
  };
  const Case cases[] = {
      {"plain", "loc_00401000", "loc_00401000", "loc_00401000"},
      {"XML's specials", "a<b>&\"c\"'d'", "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39;",
       "a<b>&\\\"c\\\"'d'"},
      {"backslash", "C:\\dir", "C:\\dir", "C:\\\\dir"},
      {"tab stays in HTML only", "a\tb", "a\tb", "a?b"},
      {"controls", std::string("n\x01\n\0z", 5), "n???z", "n???z"},
      {"ill-formed UTF-8", "x\xFFy", "x" FFFD "y", "x" FFFD "y"},
      {"well-formed UTF-8", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sim::view::escape_html(c.in), c.html) << c.name;
    EXPECT_EQ(sim::view::escape_dot(c.in), c.dot) << c.name;
  }
}

TEST(PageText, RowIdsCountSectionsFromOne) {
  EXPECT_EQ(sim::view::row_id(0, 0x40116e), "s1-0040116e");
  EXPECT_EQ(sim::view::row_id(11, 0xffffffff), "s12-ffffffff");
}

}  // namespace
