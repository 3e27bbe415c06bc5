/*
 * Interns strings: each distinct text, once cut, is stored a single time and later requests share
 * it, while empty text gives a default Name and no entry.
 */
#include "name_table.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace sim {

Name::Name(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

Name::Name(const char *text) : Name(std::string(text)) {}

const std::string &Name::empty_text() {
  static const std::string empty;
  return empty;
}

std::ostream &operator<<(std::ostream &out, const Name &name) { return out << name.str(); }

Name NameTable::intern(std::string_view text) {
  text = text.substr(0, max_name_length);
  if (text.empty())
    return Name();
  const auto found = names_.find(text);
  if (found != names_.end())
    return found->second;
  Name name(std::make_shared<const std::string>(text));
  // The key views the string that the Name owns, not the caller's bytes, which may go away first.
  names_.emplace(std::string_view(*name.text_), name);
  return name;
}

Name NameTable::intern_c(const char *text, size_t room) {
  return intern(std::string_view(text, strnlen(text, std::min(room, max_name_length))));
}

}  // namespace sim
