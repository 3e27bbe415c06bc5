// The place grammar: numbers, NAME+OFF and NAME-OFF, and how names resolve
// (overloads, symbol versions, mangled C++ names, ambiguity).
#include "places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using sim::app::PlaceNames;

TEST(PlaceNumber, HexadecimalUnlessMarkedDecimal) {
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
  };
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
  names.add("cafe", 0x406000);
  // Two names at one start: one answer, not an ambiguity.
  names.add("once@V1", 0x407000);
  names.add("once@@V2", 0x407000);
  return names;
}

TEST(PlaceNames, ResolvesEveryForm) {
  struct Case {
    const char *text;
    std::optional<uint32_t> want;
    const char *error;  // a part of it, when want is empty
  };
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
  };
  const PlaceNames names = sample_names();
  for (const Case &c : cases) {
    std::string error;
    const std::optional<uint32_t> got = names.resolve(c.text, error);
    EXPECT_EQ(got, c.want) << c.text << ": " << error;
    if (!c.want) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST(PlaceNames, AmbiguityNamesAFewAndCountsTheRest) {
  PlaceNames names;
  for (uint32_t i = 0; i < 6; ++i)
    names.add("f(" + std::to_string(i) + ")", 0x1000 + 0x10 * i);
  std::string error;
  EXPECT_FALSE(names.resolve("f", error));
  EXPECT_EQ(error,
            "'f' is ambiguous: f(0) at 0x00001000, f(1) at 0x00001010, f(2) at 0x00001020, f(3) at "
            "0x00001030 and 2 more");
}

}  // namespace
