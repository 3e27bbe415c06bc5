// The place grammar: numbers, NAME+OFF and NAME-OFF, and how names resolve
// (overloads, symbol versions, mangled C++ names, ambiguity).
#include "places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using sim::app::PlaceNames;

// Digits without a prefix are read as hexadecimal, so "16" gives 0x16 (22) and "0n16" gives 16. A
// text that starts with a letter is left to symbol lookup, even when each character is a hex
// digit, as in "ffffffff". Malformed text and values that are too large both come back empty here;
// only the errors from resolve tell them apart.
TEST(PlaceNumber, HexadecimalUnlessMarkedDecimal) {
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
  };
  // The rows sit on the 32-bit edge: 0xffffffff is the largest value accepted, while 0x100000000
  // and 0n4294967296 are both 2^32, one past it. One stray character rejects the whole text
  // instead of ending the number early, so "12g" must not give 0x12, and a prefix without digits
  // is no number.
  const Case cases[] = {
      {"9fc60", 0x9fc60},
      {"0x9fc60", 0x9fc60},
      {"0X9FC60", 0x9fc60},
      {"16", 0x16},
      {"0n16", 16},
      {"0N4096", 4096},
      {"0", 0},
      {"ffffffff", std::nullopt},  // a name: no leading digit
      {"0xffffffff", 0xffffffff},
      {"0x100000000", std::nullopt},
      {"0n4294967296", std::nullopt},
      {"0x", std::nullopt},
      {"0n", std::nullopt},
      {"0n1f", std::nullopt},
      {"12g", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::app::parse_place_number(c.text), c.want) << c.text;
}

// Cutting at the first parenthesis would not do: "(anonymous namespace)::helper(char)" would lose
// its whole name and "Functor::operator()(int)" its call operator. What follows the parameter
// list, such as const, goes with it. A leading '@' has no name before it, so "@odd" stays whole.
TEST(BareName, DropsVersionAndParameters) {
  struct Case {
    const char *name, *want;
  };
  const Case cases[] = {
      {"memcpy@@GLIBC_2.14", "memcpy"},
      {"memcpy@GLIBC_2.2.5", "memcpy"},
      {"ns::f(int) const", "ns::f"},
      {"std::vector<int>::push_back(int const&)", "std::vector<int>::push_back"},
      {"(anonymous namespace)::helper(char)", "(anonymous namespace)::helper"},
      {"Functor::operator()(int)", "Functor::operator()"},
      {"plain", "plain"},
      {"@odd", "@odd"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::app::bare_name(c.name), c.want) << c.name;
}

// The expected addresses in ResolvesEveryForm are worked out from these starts, so change both
// together. The two scale overloads and the two copy versions share a bare name at different
// starts, which is what makes "scale" and "copy" ambiguous there.
PlaceNames sample_names() {
  PlaceNames names;
  names.add("memchr", 0x9fc00);
  names.add("main", 0x401000);
  names.add("scale(int)", 0x402000);
  names.add("scale(double)", 0x402100);
  names.add("copy@V1", 0x403000);
  names.add("copy@V2", 0x403100);
  names.add("ns::run()", 0x404000);
  names.add("alias_of_main", 0x401000);
  names.add("operator-", 0x405000);
  names.add("keep(std::vector<int, std::allocator<int>>)", 0x408000);
  // Spelled with hex digits only, yet it starts with a letter, so "cafe" must find this symbol,
  // and the number has to be written 0xcafe.
  names.add("cafe", 0x406000);
  // Two names at one start: one answer, not an ambiguity.
  names.add("once@V1", 0x407000);
  names.add("once@@V2", 0x407000);
  return names;
}

// Offsets follow the same number rules as addresses: memchr+16 is 0x9fc00 + 0x16 = 0x9fc16, and
// memchr+0n16 is 0x9fc10. A sign does not always start an offset, since "operator-" has to be
// found as a full name.
TEST(PlaceNames, ResolvesEveryForm) {
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
    const char *error;  // a part of it, when want is empty
  };
  // Arithmetic that leaves the address space must be refused, not wrapped: memchr-0xa0000 would be
  // 0x400 below zero, and 0xffffffff+1 would be 2^32. An error quotes the part that failed, so
  // "12g+4" complains of '12g' and "memchr+zz" of 'zz'.
  const Case cases[] = {
      {"memchr", 0x9fc00, ""},
      {"memchr+16", 0x9fc16, ""},
      {"memchr+0x16", 0x9fc16, ""},
      {"memchr+0n16", 0x9fc10, ""},
      {"memchr-10", 0x9fbf0, ""},
      {"9fc60", 0x9fc60, ""},
      {"0x9fc60", 0x9fc60, ""},
      {"0n654432", 654432, ""},
      {"9fc00+10", 0x9fc10, ""},
      {"alias_of_main", 0x401000, ""},
      {"scale(int)", 0x402000, ""},
      {"scale(double)+4", 0x402104, ""},
      {"copy@V2", 0x403100, ""},
      {"ns::run", 0x404000, ""},
      {"ns::run()", 0x404000, ""},
      {"_ZN2ns3runEv", 0x404000, ""},   // mangled: by its demangled name
      {"__ZN2ns3runEv", 0x404000, ""},  // with an i386 PE image's underscore
      {"once", 0x407000, ""},
      {"operator-", 0x405000, ""},
      // The mangled name demangles to "> >"; the image's demangler wrote ">>".
      {"_Z4keepSt6vectorIiSaIiEE", 0x408000, ""},
      {"keep(std::vector<int, std::allocator<int> >)", 0x408000, ""},
      {"cafe", 0x406000, ""},
      {"0xcafe", 0xcafe, ""},
      {"scale", std::nullopt,
       "'scale' is ambiguous: scale(int) at 0x00402000, scale(double) at 0x00402100"},
      {"copy", std::nullopt, "'copy' is ambiguous: copy@V1 at 0x00403000, copy@V2 at 0x00403100"},
      {"no_such", std::nullopt, "unknown symbol 'no_such'"},
      {"no_such+4", std::nullopt, "unknown symbol 'no_such'"},
      {"memchr+zz", std::nullopt, "bad offset 'zz' in 'memchr+zz'"},
      {"memchr+1x", std::nullopt, "bad offset '1x'"},
      {"12g", std::nullopt, "'12g' is no number"},
      {"12g+4", std::nullopt, "'12g' is no number"},
      {"", std::nullopt, "is no place"},
      {"memchr-0xa0000", std::nullopt, "outside the 32-bit address space"},
      {"0xffffffff+1", std::nullopt, "outside the 32-bit address space"},
      // Digits enough, but more than 32 bits: out of range, not "no number".
      {"0xffffffffffff", std::nullopt,
       "'0xffffffffffff' is out of range (addresses have 32 bits: at most 0xffffffff)"},
      {"100000000", std::nullopt, "'100000000' is out of range"},
      {"0n4294967296", std::nullopt, "'0n4294967296' is out of range"},
      {"0x123456789abcdef0123", std::nullopt, "'0x123456789abcdef0123' is out of range"},
      {"memchr+100000000", std::nullopt, "'100000000' is out of range"},
      {"100000000+4", std::nullopt, "'100000000' is out of range"},
  };
  const PlaceNames names = sample_names();
  for (const Case &c : cases) {
    // A fresh string for each row keeps the message of an earlier row from satisfying the check
    // below.
    std::string error;
    const std::optional<uint32_t> got = names.resolve(c.text, error);
    EXPECT_EQ(got, c.want) << c.text << ": " << error;
    if (!c.want) {
      // A substring search, because some rows give only a fragment such as "is no place". The text
      // around the fragment is not pinned by this test.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

// A decoration counts only if what follows the last '@' is a decimal byte count, and zero is one,
// as in "_x@0". Otherwise the name stays as it is, underscore included, as with "_f@V1" and "_f@".
// Only one underscore is dropped, and "_" alone is kept because nothing would remain.
TEST(Undecorated, StripsWindowsCDecorations) {
  struct Case {
    const char *name, *want;
  };
  const Case cases[] = {
      {"_CoCreateInstance@20", "CoCreateInstance"},  // stdcall
      {"@fast@8", "fast"},                           // fastcall
      {"_main", "main"},                             // cdecl
      {"__main", "_main"},                           // cdecl of "_main"
      {"_x@0", "x"},
      {"plain", "plain"},
      {"_", "_"},
      {"memcpy@@GLIBC_2.14", "memcpy@@GLIBC_2.14"},  // a version, not a decoration
      {"_f@V1", "_f@V1"},
      {"_f@", "_f@"},
      {"@odd", "@odd"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::app::undecorated(c.name), c.want) << c.name;
}

// The names of a 32-bit Windows image: decorated C names, a thunk per import,
// aliases at one start.
PlaceNames windows_names() {
  PlaceNames names;
  names.add("_CoCreateInstance@20", 0x6642fe48);
  names.add("_DllMain@12", 0x66390400);
  names.add("_main", 0x401000);
  names.add("@fast@8", 0x401100);
  // This name and twice_impl share a start, so "twice" has a single answer even though the
  // function has two names.
  names.add("_twice@4", 0x401200);
  names.add("twice_impl", 0x401200);
  // The two differ only in their argument bytes. Both reduce to "dup" but start at different
  // addresses, so the short form has to be refused as ambiguous.
  names.add("_dup@4", 0x401300);
  names.add("_dup@8", 0x401400);
  names.add("ExitProcess", 0x401500);  // a thunk the call closure found
  names.add_import("ExitProcess", 0x401600);
  // The higher thunk is added first on purpose: "Sleep" must give 0x401700, the lowest address,
  // not the one added earliest.
  names.add_import("Sleep", 0x401710);
  names.add_import("Sleep", 0x401700);
  return names;
}

TEST(PlaceNames, WindowsNamesAsUsersTypeThem) {
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
    const char *error;
  };
  const Case cases[] = {
      {"CoCreateInstance", 0x6642fe48, ""},
      {"_CoCreateInstance@20", 0x6642fe48, ""},
      {"_CoCreateInstance", 0x6642fe48, ""},  // without its argument bytes
      {"CoCreateInstance+8", 0x6642fe50, ""},
      {"DllMain", 0x66390400, ""},
      {"main", 0x401000, ""},
      {"fast", 0x401100, ""},
      {"twice", 0x401200, ""},
      {"ExitProcess", 0x401500, ""},  // a function's name before a thunk's
      {"Sleep", 0x401700, ""},        // the first of an import's thunks
      {"Sleep+2", 0x401702, ""},
      {"dup", std::nullopt, "'dup' is ambiguous: _dup@4 at 0x00401300, _dup@8 at 0x00401400"},
      {"GetTickCount", std::nullopt, "unknown symbol 'GetTickCount'"},
  };
  const PlaceNames names = windows_names();
  for (const Case &c : cases) {
    std::string error;
    const std::optional<uint32_t> got = names.resolve(c.text, error);
    EXPECT_EQ(got, c.want) << c.text << ": " << error;
    if (!c.want) {
      // Here the whole message is compared, unlike in ResolvesEveryForm, so a change to its
      // wording, address format or listing order shows up.
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// Four names cover two starts, so the message must list two functions, not four. For each start it
// shows the spelling without the version, which is also the one added first.
TEST(PlaceNames, AmbiguityNamesEachFunctionOnce) {
  PlaceNames names;
  names.add("llvm::APInt::initSlowCase(unsigned long)", 0x1000);
  names.add("llvm::APInt::initSlowCase(unsigned long)@@LLVM_15", 0x1000);
  names.add("llvm::APInt::initSlowCase(llvm::APInt const&)", 0x2000);
  names.add("llvm::APInt::initSlowCase(llvm::APInt const&)@@LLVM_15", 0x2000);
  std::string error;
  // An optional is false only when it holds no value; a resolved address of 0 would still count as
  // true.
  EXPECT_FALSE(names.resolve("llvm::APInt::initSlowCase", error));
  EXPECT_EQ(error,
            "'llvm::APInt::initSlowCase' is ambiguous: llvm::APInt::initSlowCase(unsigned long) at "
            "0x00001000, llvm::APInt::initSlowCase(llvm::APInt const&) at 0x00002000");
}

TEST(PlaceNames, AmbiguityNamesAFewAndCountsTheRest) {
  PlaceNames names;
  // Six starts, 0x1000 to 0x1050: the message lists the first four, and f(4) and f(5) become "and
  // 2 more".
  for (uint32_t i = 0; i < 6; ++i)
    names.add("f(" + std::to_string(i) + ")", 0x1000 + 0x10 * i);
  std::string error;
  EXPECT_FALSE(names.resolve("f", error));
  EXPECT_EQ(error,
            "'f' is ambiguous: f(0) at 0x00001000, f(1) at 0x00001010, f(2) at 0x00001020, f(3) at "
            "0x00001030 and 2 more");
}

// Many functions of one name (a forged image, i386 libc's pc thunks), each
// added twice as aliases come again: each counted once, on either side of the
// length where the starts get an index; an import's thunks likewise.
TEST(PlaceNames, ManyStartsUnderOneName) {
  // 2 and 5 lie on either side of the four names a message lists, and 15 to 17 surround 16. With
  // 100000, comparing each new start with all earlier ones would take billions of steps, so a slow
  // duplicate check shows as a very long run.
  const uint32_t counts[] = {2, 5, 15, 16, 17, 40, 100000};
  for (uint32_t count : counts) {
    PlaceNames names;
    for (int pass = 0; pass < 2; ++pass)
      for (uint32_t i = count; i-- > 0;) {
        // Starts arrive from the highest down, while the message must list them from the lowest
        // up. The second pass must add nothing: for a count of 5, keeping duplicates would report
        // 6 more instead of 1. The highest start here is 0x2869f0, well below the imports at
        // 0x800000.
        names.add("same", 0x100000 + 0x10 * i);
        names.add_import("imported", 0x800000 + 0x10 * i);
      }
    std::string error;
    EXPECT_FALSE(names.resolve("same", error)) << count;
    std::string want = "'same' is ambiguous: same at 0x00100000, same at 0x00100010";
    // Adds the third and fourth starts if the count reaches them. The index is a single digit, so
    // its decimal text also serves as the hex digit: i = 2 gives 0x00100020.
    for (uint32_t i = 2; i < count && i < 4; ++i)
      want += ", same at 0x001000" + std::to_string(i) + "0";
    if (count > 4)
      want += " and " + std::to_string(count - 4) + " more";
    EXPECT_EQ(error, want) << count;
    // Several thunks of one import are no ambiguity, unlike several functions: the lowest start
    // wins, although each pass adds it last.
    EXPECT_EQ(names.resolve("imported", error), 0x800000u) << count << ": " << error;
  }
}

// NAME@ADDRESS picks one of several functions of one name; a name spelled
// with '@' itself (a version, a Windows decoration) is taken as spelled first.
TEST(PlaceNames, NameAtAddressSettlesAnAmbiguity) {
  PlaceNames names;
  for (uint32_t i = 0; i < 6; ++i)
    names.add("thunk", 0x1000 + 0x10 * i);
  names.add("scale(int)", 0x2000);
  names.add("scale(double)", 0x2100);
  names.add("_dup@4", 0x3000);
  names.add("_dup@8", 0x3100);
  names.add("ns::run()", 0x4000);
  names.add("ns::run()", 0x4100);
  // The name itself looks like NAME@ADDRESS. "v@1" must find it as spelled, at 0x5000, and not
  // search for a "v" that starts at address 1.
  names.add("v@1", 0x5000);
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
    const char *error;  // all of it, when want is empty
  };
  // The address after '@' is hexadecimal and must be the exact start of a function with that name:
  // thunk@0x1014 is refused, not rounded down to 0x1010. An offset is applied afterwards, so
  // thunk@0x1010+4 gives 0x1014. "_dup@4" is a spelled name, but no name is spelled "dup@4", so
  // there the 4 is read as an address and fails.
  const Case cases[] = {
      {"thunk", std::nullopt,
       "'thunk' is ambiguous: thunk at 0x00001000, thunk at 0x00001010, thunk at 0x00001020, "
       "thunk at 0x00001030 and 2 more"},
      {"thunk@0x1010", 0x1010, ""},
      {"thunk@1010", 0x1010, ""},
      {"thunk@0x00001050", 0x1050, ""},
      {"thunk@0x1010+4", 0x1014, ""},
      {"thunk@0x1010-0x10", 0x1000, ""},
      {"0x1010", 0x1010, ""},
      {"thunk@0x1014", std::nullopt,
       "'thunk' names no function at 0x00001014: thunk at 0x00001000, thunk at 0x00001010, "
       "thunk at 0x00001020, thunk at 0x00001030 and 2 more"},
      {"scale@0x2100", 0x2100, ""},
      {"scale(int)@0x2000", 0x2000, ""},
      {"scale@0x2200", std::nullopt,
       "'scale' names no function at 0x00002200: scale(int) at 0x00002000, scale(double) at "
       "0x00002100"},
      {"_dup@4", 0x3000, ""},
      {"dup@3100", 0x3100, ""},
      {"dup@4", std::nullopt,
       "'dup' names no function at 0x00000004: _dup@4 at 0x00003000, _dup@8 at 0x00003100"},
      {"_ZN2ns3runEv@0x4100", 0x4100, ""},
      {"v@1", 0x5000, ""},
      {"v@0x5000", 0x5000, ""},
      {"nothing@0x1000", std::nullopt, "unknown symbol 'nothing@0x1000'"},
      {"thunk@zz", std::nullopt, "unknown symbol 'thunk@zz'"},
      {"@0x1000", std::nullopt, "unknown symbol '@0x1000'"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(names.resolve(c.text, error), c.want) << c.text << ": " << error;
    if (!c.want) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// A table of only the names that a PlaceFilter lets through resolves each
// place as the table of every name does: the same address, the same error,
// the same names listed in an ambiguity. Names whose spellings hide the
// place's (spaces a demangler adds, versions, decorations, parameters) must
// pass; the others need not.
TEST(PlaceFilter, FewNamesResolveAsAll) {
  struct Named {
    const char *name;
    uint32_t start;
  };
  // The five f starts exceed the four a message lists, so a filter that dropped f(4) would lose
  // the "and 1 more". The two keep spellings have different starts, so dropping either would turn
  // an ambiguity into an answer.
  const Named functions[] = {
      {"memchr", 0x9fc00},
      {"main", 0x401000},
      {"scale(int)", 0x402000},
      {"scale(double)", 0x402100},
      {"copy@V1", 0x403000},
      {"copy@V2", 0x403100},
      {"ns::run()", 0x404000},
      {"ns::run()", 0x404100},
      {"alias_of_main", 0x401000},
      {"operator-", 0x405000},
      {"operator", 0x405100},
      {"keep(std::vector<int, std::allocator<int>>)", 0x408000},
      {"keep(std::vector<int, std::allocator<int> >)", 0x408100},
      {"pair<a> >b", 0x408200},
      {"once@V1", 0x407000},
      {"once@@V2", 0x407000},
      {"_CoCreateInstance@20", 0x6642fe48},
      {"_main", 0x401000},
      {"@fast@8", 0x401100},
      {"_dup@4", 0x401300},
      {"_dup@8", 0x401400},
      {"ExitProcess", 0x401500},
      {"thunk", 0x1000},
      {"thunk", 0x1010},
      {"v@1", 0x5000},
      {"f(0)", 0x6000},
      {"f(1)", 0x6010},
      {"f(2)", 0x6020},
      {"f(3)", 0x6030},
      {"f(4)", 0x6040},
      {"f(0)", 0x6000},
  };
  const Named imports[] = {
      {"ExitProcess", 0x401600}, {"Sleep", 0x401710}, {"Sleep", 0x401700},
      {"__imp_Sleep", 0x409000}, {"memchr@plt", 0x409100},
  };
  // Places that fail belong here too, because a name missing from the small table can change an
  // error as easily as an address.
  const char *const places[] = {
      "memchr", "memchr+16", "memchr-10", "memchr+zz", "memchr+1x", "memchr@plt", "9fc00+10",
      "0x1010", "alias_of_main", "main", "_main", "scale", "scale(int)", "scale(double)+4",
      "scale@0x2100", "copy", "copy@V2", "copy@V3", "ns::run", "ns::run()", "_ZN2ns3runEv",
      "__ZN2ns3runEv", "_ZN2ns3runEv@0x404100", "ns::run@404000", "ns::run@0x404200", "once",
      "operator-", "operator", "_Z4keepSt6vectorIiSaIiEE",
      "keep(std::vector<int, std::allocator<int> >)", "keep", "pair<a>>b", "pair<a> >b",
      "CoCreateInstance", "_CoCreateInstance", "CoCreateInstance+8", "fast", "dup", "dup@4",
      "dup@0x401400", "ExitProcess", "Sleep", "Sleep+2", "__imp_Sleep", "thunk", "thunk@0x1010",
      "thunk@0x1014", "thunk@0x1010-0x10", "v@1", "v@0x5000", "f", "f(0)", "no_such",
      "no_such+4", "nothing@0x1000", "@0x1000", "12g", "", "memchr-0xa0000",
  };
  PlaceNames all;
  for (const Named &f : functions)
    all.add(f.name, f.start);
  for (const Named &i : imports)
    all.add_import(i.name, i.start);
  for (const char *place : places) {
    const sim::app::PlaceFilter filter(place);
    PlaceNames few;
    // Counts functions only, not imports. With 31 entries the bound below is 31 / 2 = 15, so at
    // most 14 may pass for any place, the empty one included.
    size_t kept = 0;
    for (const Named &f : functions)
      if (filter.may_answer(f.name)) {
        few.add(f.name, f.start);
        ++kept;
      }
    for (const Named &i : imports)
      if (filter.may_answer(i.name))
        few.add_import(i.name, i.start);
    // Both start with the same text, so the comparison also catches a message written for one
    // table and not for the other.
    std::string all_error = "(none)", few_error = "(none)";
    const std::optional<uint32_t> want = all.resolve(place, all_error);
    EXPECT_EQ(few.resolve(place, few_error), want) << place;
    EXPECT_EQ(few_error, all_error) << place;
    // Not every name: the filter is worth its scan.
    EXPECT_LT(kept, std::size(functions) / 2) << place;
  }
}

}  // namespace
