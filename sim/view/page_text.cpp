#include "page_text.hpp"

#include "image_listing.hpp"
#include "utf8_text.hpp"

namespace sim::view {

std::string escape_html(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : valid_utf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters are not allowed in XML: a stray byte in a name.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          out += '?';
        else
          out += c;
    }
  }
  return out;
}

std::string escape_dot(const std::string &text) {
  std::string out;
  // dot copies label bytes into the SVG, which lands inside the page.
  for (char c : valid_utf8(text)) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (static_cast<unsigned char>(c) < 0x20)
      c = '?';
    out += c;
  }
  return out;
}

std::string row_id(size_t section, ea_t ea) {
  return "s" + std::to_string(section + 1) + "-" + address_text(ea);
}

}  // namespace sim::view
