// Names that an image's readers and the database share: one immutable copy per
// distinct string, however many functions, aliases, import slots and records
// carry it, each cut at max_name_length. A forged file's names then cost at
// most the file's distinct strings, capped, not a copy per entry.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sim {

// Longer names are cut: a forged string table must not cost more than this
// per distinct name.
constexpr size_t max_name_length = 4096;

// A shared, immutable name; reads as a std::string. Copies share the text.
class Name {
 public:
  Name() = default;
  // A name of its own (not shared with others of the same text), uncut: what
  // the program makes up (sub_00401000) or a test writes.
  Name(std::string text);  // NOLINT: a name is its text
  Name(const char *text);  // NOLINT

  const std::string &str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string &() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }     // NOLINT
  const char *c_str() const { return str().c_str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  char operator[](size_t i) const { return str()[i]; }
  // The same shared text: what an interning table gives for equal strings.
  bool shares(const Name &other) const { return text_ == other.text_; }

  friend bool operator==(const Name &a, const Name &b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator!=(const Name &a, const Name &b) { return !(a == b); }
  friend bool operator<(const Name &a, const Name &b) { return a.str() < b.str(); }
  friend bool operator==(const Name &a, const std::string &b) { return a.str() == b; }
  friend bool operator==(const std::string &a, const Name &b) { return a == b.str(); }
  friend bool operator!=(const Name &a, const std::string &b) { return a.str() != b; }
  friend bool operator!=(const std::string &a, const Name &b) { return a != b.str(); }
  friend bool operator==(const Name &a, const char *b) { return a.str() == b; }
  friend bool operator!=(const Name &a, const char *b) { return a.str() != b; }
  friend std::string operator+(const Name &a, const std::string &b) { return a.str() + b; }
  friend std::string operator+(const std::string &a, const Name &b) { return a + b.str(); }
  friend std::string operator+(const Name &a, const char *b) { return a.str() + b; }
  friend std::string operator+(const char *a, const Name &b) { return a + b.str(); }
  friend std::ostream &operator<<(std::ostream &out, const Name &name);

 private:
  friend class NameTable;
  explicit Name(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  static const std::string &empty_text();

  std::shared_ptr<const std::string> text_;
};

// Hands out one Name per distinct text, cut at max_name_length. Names stay
// valid after the table is gone.
class NameTable {
 public:
  Name intern(std::string_view text);
  // The NUL-terminated text at `text`, read no further than max_name_length
  // (and than `room` bytes): a string table's entry without scanning a forged
  // megabyte of it.
  Name intern_c(const char *text, size_t room = max_name_length);

  size_t distinct() const { return names_.size(); }

 private:
  std::unordered_map<std::string_view, Name> names_;  // keys view their Names' text
};

}  // namespace sim
