// Places as users type them, one grammar for every command and the viewer:
//
//   PLACE  := NUMBER | NAME | NAME+NUMBER | NAME-NUMBER | NUMBER+NUMBER | NUMBER-NUMBER
//   NUMBER := hexadecimal digits starting with a digit, with or without 0x
//             (9fc60, 0x9fc60); 0n and decimal digits for decimal (0n4096)
//   NAME   := anything else: a function's name or alias, demangled or mangled;
//             NAME@NUMBER, when no name is spelled so, is the one of NAME's
//             functions that starts at NUMBER
//
// A bare number is hexadecimal, as every address the tools print is; an offset
// follows the same rule (memchr+16 is memchr+0x16). A word that starts with a
// digit is a number, so a name never does (0xcafe is an address, cafe a name).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database.hpp"

namespace sim::app {

// A NUMBER of 32 bits; nothing when text is none (or too large).
std::optional<uint32_t> parse_place_number(const std::string &text);

// PLACE split into its parts, not yet resolved.
struct ParsedPlace {
  std::string name;    // empty: base is the address
  uint32_t base = 0;   // the address when name is empty
  int64_t offset = 0;  // +OFF or -OFF
};

// Nothing with error "bad offset in 'memchr+zz'" or "'' is no place".
std::optional<ParsedPlace> parse_place(const std::string &text, std::string &error);

// The names a place may use, each with the start of its function.
class PlaceNames {
 public:
  // Every function of db under its name; start addresses may repeat under
  // several names, and a name may name several starts.
  explicit PlaceNames(const Database &db);
  PlaceNames() = default;

  void add(const Name &name, ea_t start);
  // An address that an import's name stands for (a PE `jmp [slot]` thunk or
  // import address table slot, an ELF PLT stub), which only a name that no
  // function answers reaches; the lowest of several under one name.
  void add_import(const std::string &import, ea_t ea);

  // The start that name means: a name or alias spelled exactly, a mangled C++
  // name by its demangled form, else a name without its "@VERSION" suffix and
  // parameter list (memcpy for memcpy@GLIBC_2.2.5, f for f(int)) or without
  // its C decoration on Windows (CoCreateInstance for _CoCreateInstance@20,
  // main for _main) when that leaves one function, else an import's address
  // (add_import), else for NAME@ADDRESS the one of NAME's functions at ADDRESS.
  // Nothing with error "unknown symbol 'NAME'" or, when several functions
  // answer, "'f' is ambiguous: f(int) at 0x..., f(char) at 0x..." (each
  // function once, under its own name, however many aliases match; the first
  // four, then "and N more"), or "'f' names no function at 0x...: ..." when
  // ADDRESS is none of them.
  std::optional<ea_t> start_of(const std::string &name, std::string &error) const;

  // PLACE to an address (not checked against the image); nothing with error
  // as parse_place and start_of give it, or "memchr-0x20000 is outside the
  // 32-bit address space".
  std::optional<ea_t> resolve(const std::string &text, std::string &error) const;

 private:
  // Addresses in the order added, each once. Past a few, a set beside the list
  // answers "seen already?": a name that thousands of functions share (a forged
  // image, i386 libc's pc thunks) must not cost a scan per function.
  class Starts {
   public:
    // False when ea is there already.
    bool insert(ea_t ea);
    const std::vector<ea_t> &list() const { return list_; }

   private:
    std::vector<ea_t> list_;
    // list_'s addresses once it is long; a pointer, as most names have one start.
    std::unique_ptr<std::unordered_set<ea_t>> index_;
  };
  struct Named {
    Name name;  // shared with the function's: a name that many starts carry is held once
    ea_t start;
  };
  // The functions that name means, each once, by address, under the name that
  // came first at each start: by its exact spelling, else (a mangled name) by
  // its demangled form, which name becomes, else by its looser spellings.
  std::vector<Named> functions_named(std::string &name) const;
  // "f(int) at 0x..., f(char) at 0x..." for the first few, "and N more".
  static std::string listed(const std::vector<Named> &functions);
  std::unordered_map<std::string, Starts> exact_;
  // Bare name (no version, no parameters, no decoration) -> every name that
  // has it, in the order added.
  std::unordered_map<std::string, std::vector<Named>> bare_;
  std::unordered_map<std::string, Starts> imports_;
};

// The names that may answer for one place: a table of only those (and of
// only the imports that may) resolves it as the table of every name does, to
// the same address or the same error. Asked of every name of a large image it
// costs a scan, not the table's hashing: a command that resolves a few places
// need not build the whole table first.
class PlaceFilter {
 public:
  explicit PlaceFilter(const std::string &text);
  // False only for a name that no lookup of resolve(text) can meet, under any
  // of its spellings (exact, demangled, bare, undecorated). Threads may ask
  // at once.
  bool may_answer(std::string_view name) const;

 private:
  // Without spaces: demanglers differ in them, and every spelling of a name
  // is a part of it. A name may answer only when it holds one of these.
  std::vector<std::string> needles_;
};

// "memcpy" for "memcpy@@GLIBC_2.14", "f" for "ns::f(int) const" stays
// "ns::f": the name without a version suffix and a trailing parameter list.
std::string bare_name(const std::string &name);

// A C name as Windows' i386 conventions decorate it, as the code spells it:
// "Name" for "_Name@12" (stdcall), "@Name@12" (fastcall) and "_Name" (cdecl);
// any other name unchanged.
std::string undecorated(const std::string &name);

}  // namespace sim::app
