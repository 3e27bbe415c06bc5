#include "places.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kernel.hpp"

namespace sim::app {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The value of text's digits from `from` in base; nothing when a character is
// no such digit. *too_large says whether digits alone made it exceed 32 bits.
std::optional<uint32_t> digits(const std::string &text, size_t from, unsigned base,
                               bool *too_large = nullptr) {
  if (too_large)
    *too_large = false;
  if (from >= text.size())
    return std::nullopt;
  uint64_t value = 0;
  bool over = false;
  for (size_t i = from; i < text.size(); ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base)
      return std::nullopt;
    // Saturated: a long run of digits must not wrap back into range.
    value = over ? value : value * base + static_cast<unsigned>(d);
    over = over || value > 0xFFFFFFFFull;
  }
  if (over) {
    if (too_large)
      *too_large = true;
    return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Whether text is a well-formed NUMBER whose value needs more than 32 bits.
bool number_too_large(const std::string &text) {
  if (text.empty() || !is_digit(text[0]))
    return false;
  bool too_large = false;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    digits(text, 2, 16, &too_large);
  else if (text.size() > 1 && text[0] == '0' && (text[1] == 'n' || text[1] == 'N'))
    digits(text, 2, 10, &too_large);
  else
    digits(text, 0, 16, &too_large);
  return too_large;
}

std::string out_of_range(const std::string &number) {
  return "'" + number + "' is out of range (addresses have 32 bits: at most 0xffffffff)";
}

std::string no_number(const std::string &word) {
  if (number_too_large(word))
    return out_of_range(word);
  return "'" + word + "' is no number (hexadecimal digits, or 0n and decimal digits)";
}

// The demangled form of an Itanium C++ name (with the extra underscore that
// i386 PE images put first), or nothing.
std::optional<std::string> demangled(const std::string &name) {
  const std::string mangled = name.compare(0, 3, "__Z") == 0 ? name.substr(1) : name;
  if (mangled.compare(0, 2, "_Z") != 0)
    return std::nullopt;
  int status = 0;
  const std::unique_ptr<char, void (*)(void *)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain)
    return std::nullopt;
  return std::string(plain.get());
}

// Demanglers differ in one spelling, "<int> >" or "<int>>": names are
// compared as the second.
std::string spelled(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i)
    if (!(name[i] == ' ' && i > 0 && name[i - 1] == '>' && i + 1 < name.size() &&
          name[i + 1] == '>'))
      out += name[i];
  return out;
}

std::string hex_offset(int64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "%c0x%llx", offset < 0 ? '-' : '+',
                static_cast<unsigned long long>(offset < 0 ? -offset : offset));
  return text;
}

// Whether needle, which has no spaces, is a part of text once text's spaces
// are taken out; nothing is copied, so threads may ask at once.
bool holds_unspaced(std::string_view text, std::string_view needle) {
  for (size_t from = text.find(needle[0]); from != std::string_view::npos;
       from = text.find(needle[0], from + 1)) {
    size_t t = from, k = 0;
    while (k < needle.size() && t < text.size()) {
      if (text[t] == ' ') {
        ++t;
      } else if (text[t] == needle[k]) {
        ++t;
        ++k;
      } else {
        break;
      }
    }
    if (k == needle.size())
      return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> parse_place_number(const std::string &text) {
  if (text.empty() || !is_digit(text[0]))
    return std::nullopt;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return digits(text, 2, 16);
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'n' || text[1] == 'N'))
    return digits(text, 2, 10);
  return digits(text, 0, 16);
}

std::optional<ParsedPlace> parse_place(const std::string &text, std::string &error) {
  if (text.empty()) {
    error = "'' is no place";
    return std::nullopt;
  }
  ParsedPlace place;
  if (const std::optional<uint32_t> ea = parse_place_number(text)) {
    place.base = *ea;
    return place;
  }
  const size_t sign = text.find_last_of("+-");
  if (sign != std::string::npos && sign > 0 && sign + 1 < text.size()) {
    const std::string base = text.substr(0, sign), offset = text.substr(sign + 1);
    if (const std::optional<uint32_t> off = parse_place_number(offset)) {
      place.offset = text[sign] == '-' ? -static_cast<int64_t>(*off) : *off;
      if (const std::optional<uint32_t> ea = parse_place_number(base)) {
        place.base = *ea;
      } else if (is_digit(base[0])) {
        error = no_number(base);
        return std::nullopt;
      } else {
        place.name = base;
      }
      return place;
    }
    if (number_too_large(offset)) {
      error = out_of_range(offset);
      return std::nullopt;
    }
    // "memchr+zz": a name before the sign and no number after it.
    if (is_digit(offset[0]) || parse_place_number(base)) {
      error = "bad offset '" + offset + "' in '" + text +
              "' (hexadecimal digits, or 0n and decimal digits)";
      return std::nullopt;
    }
  }
  if (is_digit(text[0])) {
    error = no_number(text);
    return std::nullopt;
  }
  place.name = text;
  return place;
}

std::string bare_name(const std::string &name) {
  std::string bare = name;
  const size_t at = bare.find('@');
  if (at != std::string::npos && at > 0)
    bare.resize(at);
  // The parameter list: the first '(' outside template arguments that is not
  // part of "(anonymous namespace)" or "operator()".
  int angle = 0;
  for (size_t i = 0; i < bare.size(); ++i) {
    const char c = bare[i];
    if (c == '<')
      ++angle;
    else if (c == '>' && angle > 0)
      --angle;
    if (c != '(' || angle != 0)
      continue;
    if (bare.compare(i, 21, "(anonymous namespace)") == 0) {
      i += 20;
      continue;
    }
    if (i >= 8 && bare.compare(i - 8, 10, "operator()") == 0) {
      ++i;
      continue;
    }
    if (i > 0) {
      bare.resize(i);
      break;
    }
  }
  return bare;
}

std::string undecorated(const std::string &name) {
  if (name.size() < 2 || (name[0] != '_' && name[0] != '@'))
    return name;
  const size_t at = name.rfind('@');
  if (at == 0 || at == std::string::npos)
    return name[0] == '_' ? name.substr(1) : name;
  // "_Name@12" or "@Name@12": the suffix is the argument bytes, digits only.
  if (at + 1 == name.size() || name.find_first_not_of("0123456789", at + 1) != std::string::npos)
    return name;
  return name.substr(1, at - 1);
}

bool PlaceNames::Starts::insert(ea_t ea) {
  // A scan of a short list costs less than hashing into a set.
  constexpr size_t scanned = 16;
  if (list_.size() < scanned) {
    if (std::find(list_.begin(), list_.end(), ea) != list_.end())
      return false;
  } else {
    if (!index_)
      index_ = std::make_unique<std::unordered_set<ea_t>>(list_.begin(), list_.end());
    if (!index_->insert(ea).second)
      return false;
  }
  list_.push_back(ea);
  return true;
}

PlaceNames::PlaceNames(const Database &db) {
  for (const Function &fn : db.functions())
    add(fn.name, fn.start);
}

void PlaceNames::add(const Name &name, ea_t start) {
  if (name.empty())
    return;
  if (!exact_[spelled(name)].insert(start))
    return;
  // The looser spellings of this name, each once.
  std::vector<std::string> loose = {bare_name(name), undecorated(name)};
  loose.push_back(undecorated(loose.front()));
  for (size_t i = 0; i < loose.size(); ++i) {
    const std::string &key = loose[i];
    if (key == name || key.empty() || std::find(loose.begin(), loose.begin() + long(i), key) !=
                                          loose.begin() + long(i))
      continue;
    bare_[spelled(key)].push_back(Named{name, start});
  }
}

void PlaceNames::add_import(const std::string &import, ea_t ea) {
  if (import.empty())
    return;
  imports_[import].insert(ea);
}

std::vector<PlaceNames::Named> PlaceNames::functions_named(std::string &name) const {
  auto exact = exact_.find(spelled(name));
  if (exact == exact_.end())
    if (const std::optional<std::string> plain = demangled(name)) {
      name = *plain;
      exact = exact_.find(spelled(name));
    }
  std::vector<Named> found;
  if (exact != exact_.end()) {
    const Name shared(name);  // one copy of the text for every start
    for (ea_t start : exact->second.list())
      found.push_back(Named{shared, start});
  } else if (const auto loose = bare_.find(spelled(name)); loose != bare_.end()) {
    found = loose->second;
  }
  // One function, one answer: its aliases at the same start (f@V1 and f@@V2)
  // are one, under the name that came first (the function's own).
  std::stable_sort(found.begin(), found.end(),
                   [](const Named &a, const Named &b) { return a.start < b.start; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Named &a, const Named &b) { return a.start == b.start; }),
              found.end());
  return found;
}

std::string PlaceNames::listed(const std::vector<Named> &functions) {
  constexpr size_t shown = 4;
  std::string text;
  for (size_t i = 0; i < functions.size() && i < shown; ++i)
    text += (i ? ", " : "") + functions[i].name + " at " + hex(functions[i].start);
  if (functions.size() > shown)
    text += " and " + std::to_string(functions.size() - shown) + " more";
  return text;
}

std::optional<ea_t> PlaceNames::start_of(const std::string &name, std::string &error) const {
  std::string said = name;
  const std::vector<Named> found = functions_named(said);
  if (found.size() == 1)
    return found.front().start;
  if (found.size() > 1) {
    error = "'" + said + "' is ambiguous: " + listed(found);
    return std::nullopt;
  }
  if (const auto import = imports_.find(said); import != imports_.end()) {
    // An import called through several thunks: the first one stands for all.
    return *std::min_element(import->second.list().begin(), import->second.list().end());
  }
  // NAME@ADDRESS, when no name is spelled so: the one of NAME's functions that
  // starts at ADDRESS, which is how an ambiguity is settled by name.
  const size_t at = name.rfind('@');
  const std::optional<uint32_t> chosen =
      at == std::string::npos || at == 0 ? std::nullopt : parse_place_number(name.substr(at + 1));
  if (chosen) {
    std::string base = name.substr(0, at);
    const std::vector<Named> of_base = functions_named(base);
    for (const Named &function : of_base)
      if (function.start == *chosen)
        return function.start;
    if (!of_base.empty()) {
      error = "'" + base + "' names no function at " + hex(*chosen) + ": " + listed(of_base);
      return std::nullopt;
    }
  }
  error = "unknown symbol '" + said + "'";
  return std::nullopt;
}

std::optional<ea_t> PlaceNames::resolve(const std::string &text, std::string &error) const {
  std::optional<ParsedPlace> place = parse_place(text, error);
  if (!place)
    return std::nullopt;
  int64_t base = place->base;
  if (!place->name.empty()) {
    std::optional<ea_t> start = start_of(place->name, error);
    // A name that holds a sign itself ("operator-"), when it is one.
    if (!start && place->offset != 0 && exact_.count(spelled(text)) != 0)
      return start_of(text, error);
    if (!start && place->offset == 0) {
      // "memchr+zz": say what is wrong with it when memchr is known.
      const size_t sign = text.find_last_of("+-");
      std::string ignored;
      if (sign != std::string::npos && sign > 0 && start_of(text.substr(0, sign), ignored))
        error = "bad offset '" + text.substr(sign + 1) + "' in '" + text +
                "' (hexadecimal digits, or 0n and decimal digits)";
    }
    if (!start)
      return std::nullopt;
    base = *start;
  }
  const int64_t ea = base + place->offset;
  if (ea < 0 || ea > 0xFFFFFFFFll) {
    error = (place->name.empty() ? hex(place->base) : place->name) + hex_offset(place->offset) +
            " is outside the 32-bit address space";
    return std::nullopt;
  }
  return static_cast<ea_t>(ea);
}

PlaceFilter::PlaceFilter(const std::string &text) {
  // What resolve looks up for text: the name before the last sign (or the
  // whole text), the name before an '@' of either (NAME@ADDRESS), and the
  // demangled form of each.
  std::vector<std::string> asked = {text};
  const size_t sign = text.find_last_of("+-");
  if (sign != std::string::npos)
    asked.push_back(text.substr(0, sign));
  for (size_t i = 0, given = asked.size(); i < given; ++i) {
    const size_t at = asked[i].rfind('@');
    if (at != std::string::npos && at > 0)
      asked.push_back(asked[i].substr(0, at));
  }
  for (size_t i = 0, given = asked.size(); i < given; ++i)
    if (std::optional<std::string> plain = demangled(asked[i]))
      asked.push_back(std::move(*plain));
  for (const std::string &word : asked) {
    std::string needle;
    for (char c : word)
      if (c != ' ')
        needle += c;
    // An empty lookup meets no name (an empty name is never added).
    if (!needle.empty())
      needles_.push_back(std::move(needle));
  }
  // A name that holds a longer needle holds its shorter parts too.
  std::sort(needles_.begin(), needles_.end(),
            [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
  std::vector<std::string> least;
  for (std::string &needle : needles_)
    if (std::none_of(least.begin(), least.end(), [&](const std::string &shorter) {
          return needle.find(shorter) != std::string::npos;
        }))
      least.push_back(std::move(needle));
  needles_ = std::move(least);
}

bool PlaceFilter::may_answer(std::string_view name) const {
  return std::any_of(needles_.begin(), needles_.end(), [name](const std::string &needle) {
    return holds_unspaced(name, needle);
  });
}

}  // namespace sim::app
