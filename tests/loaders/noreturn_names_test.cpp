#include "noreturn_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "elf_image.hpp"

namespace {

sim::ImageFunction function_at(const char *name, uint32_t start, uint32_t end) {
  sim::ImageFunction function;
  function.name = name;
  function.start = start;
  function.end = end;
  return function;
}

// A start is named never to return by its PLT stub or by any name of the
// function there, and the form given the function (as a walk over the
// functions finds it) answers as the one that searches for it.
TEST(NamedNoreturn, ByStubOrAnyNameOfTheFunctionThatStartsThere) {
  for (const bool pe_i386 : {false, true}) {
    sim::Image image;
    image.format = pe_i386 ? "PE" : "ELF";
    image.bitness = pe_i386 ? 32 : 64;
    image.plt_entries[0x2000] = "abort";
    image.plt_entries[0x2010] = "printf";
    image.functions.push_back(function_at("exit", 0x1000, 0x1010));
    image.functions.push_back(function_at("helper", 0x1010, 0x1020));
    image.functions.back().aliases.push_back("_exit");
    image.functions.push_back(function_at(pe_i386 ? "_abort" : "work", 0x1020, 0x1030));
    image.functions.push_back(function_at("quick_exit", 0x1030, 0x1030));  // holds no byte
    struct Case {
      const char *name;
      uint32_t ea;
      bool named;
    };
    const Case cases[] = {
        {"a stub of abort", 0x2000, true},
        {"a stub of printf", 0x2010, false},
        {"exit at its start", 0x1000, true},
        {"inside exit", 0x1004, false},
        {"an alias", 0x1010, true},
        {"an i386 PE's decorated name, or a plain one", 0x1020, pe_i386},
        {"a function that holds no byte", 0x1030, false},
        {"no function", 0x1040, false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pe_i386 ? " (PE i386)" : " (ELF)"));
      EXPECT_EQ(sim::named_noreturn(image, c.ea), c.named);
      const sim::ImageFunction *found = image.function_at(c.ea);
      EXPECT_EQ(sim::named_noreturn(image, c.ea, found && found->start == c.ea ? found : nullptr),
                c.named);
    }
  }
}

}  // namespace
