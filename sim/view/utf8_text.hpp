// Text from outside (symbol and section names, paths) made fit for JSON and
// XML, whose readers take well-formed UTF-8 only.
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

}  // namespace sim::view
