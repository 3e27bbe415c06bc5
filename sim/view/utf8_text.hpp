// Text from outside (symbol and section names, paths) made fit for JSON and
// XML, whose readers take well-formed UTF-8 only, and for a terminal, which
// obeys the control characters it is sent.
#pragma once

#include <string>
#include <string_view>

namespace sim::view {

// text as well-formed UTF-8: each ill-formed sequence (a stray byte, a cut,
// overlong or surrogate sequence, a code point past U+10FFFF) becomes one
// U+FFFD per maximal subpart, as Unicode recommends, and so do U+FFFE and
// U+FFFF, which XML refuses. Control characters stay: escaping them is the
// writer's job. Well-formed text comes back unchanged.
std::string valid_utf8(std::string_view text);

// text as a terminal may be sent it: valid_utf8, then every control character
// in caret notation as `cat -v` writes it: C0 as ^@ to ^_ (ESC is ^[), DEL as
// ^?, and C1 (U+0080 to U+009F) as M-^@ to M-^_. Every text output of the
// host (listings, tables, the viewer's screen) passes names, texts and
// messages through it; text without control characters comes back unchanged.
std::string terminal_text(std::string_view text);

}  // namespace sim::view
