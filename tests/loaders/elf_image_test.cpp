/*
 * Checks the ELF loader from three sides: the one-line errors for unusable files, the segments,
 * functions and call stubs found in example programs and system libraries, and its handling of
 * forged or patched tables. Damaged inputs start as the bytes of a good file, are changed at fixed
 * header offsets, and are then loaded from a temporary file or straight from memory. The resulting
 * image is compared with expected values or with a second image loaded the other way. Symbol
 * naming gets its own group, covering aliases, versions, demangling, length limits and shared
 * text.
 */
#include "elf_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "forged_images.hpp"
#include "loaders_fixtures.hpp"

namespace {

using bytes_t = std::vector<uint8_t>;

// A path that cannot be opened gives an empty vector, not an error, which is why the tests that
// patch fixed offsets assert a minimum size first.
bytes_t read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is closed by its destructor on return, so the bytes are on disk before the caller
// loads the path. Reusing a name replaces the earlier file.
std::string write_file(const std::string &name, const bytes_t &bytes) {
  const std::string path = testing::TempDir() + "loaders_" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

const example_binary &example(const std::string &name) {
  for (const example_binary &e : example_binaries)
    if (name == e.name)
      return e;
  ADD_FAILURE() << "no example " << name;
  // ADD_FAILURE records the failure but does not leave the function, and the reference must bind
  // to something, so the first example stands in. The table must therefore not be empty.
  return example_binaries[0];
}

// The message that loading `path` fails with; empty when it loads.
std::string load_failure(const std::string &path) {
  // Only load_error is turned into text; another exception type escapes and fails the test by
  // itself.
  try {
    sim::load_elf(path);
  } catch (const sim::load_error &e) {
    return e.what();
  }
  return "";
}

// Works on its own copy, so the caller's good image stays intact for the next case. It overwrites
// and never grows the vector: offset plus the length of `with` must stay inside `bytes`.
bytes_t patched(bytes_t bytes, size_t offset, std::vector<uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + offset);
  return bytes;
}

TEST(LoadElf, UserErrorsGiveOneLineNamingTheFileAndTheReason) {
  const bytes_t elf64 = read_file(example("gcc-x86_64-pie").path);
  // The cases below cut at byte 40 and patch up to byte 0x27 without further checks; stopping here
  // keeps those accesses in range if the example could not be read.
  ASSERT_GT(elf64.size(), 4096u);

  struct Case {
    const char *name;
    // Run only when its case comes up, so each file is written just before it is loaded. The
    // lambdas that capture do so by reference and rely on elf64 outliving the table.
    std::function<std::string()> make;  // answers the path to load
    std::string reason;                 // after "PATH: "; "*" stands for the rest
  };
  const Case cases[] = {
      {"missing file", [] { return testing::TempDir() + "loaders_no_such_file"; }, "no such file"},
      {"directory", [] { return testing::TempDir(); }, "is a directory"},
      {"empty file", [] { return write_file("empty", {}); }, "empty file"},
      {"text file",
       [] {
         return write_file("text", {'h', 'e', 'l', 'l', 'o', '\n'});
       },
       "not an ELF file (bad magic 68 65 6c 6c)"},
      {"near miss of the magic",
       [] {
         // The first three bytes agree with the magic and only the fourth differs, so comparing a
         // shorter prefix would let this file through.
         return write_file("magic", {0x7f, 'E', 'L', 'G', 2, 1, 1});
       },
       "not an ELF file (bad magic 7f 45 4c 47)"},
      {"shorter than the magic",
       [] {
         // The expected message lists two bytes, not four: it may show only what the file really
         // holds.
         return write_file("short", {0x7f, 'E'});
       },
       "not an ELF file (bad magic 7f 45)"},
      {"header cut short",
       [&] { return write_file("header", bytes_t(elf64.begin(), elf64.begin() + 40)); },
       "truncated ELF (file header past end of file)"},
      {"section headers cut off",
       [&] { return write_file("cut", bytes_t(elf64.begin(), elf64.begin() + elf64.size() / 2)); },
       "truncated ELF (section header table past end of file)"},
      {"program headers past the end",
       [&] {
         // Offset 0x20 of a 64-bit header is e_phoff, eight bytes with the lowest first. Setting
         // just the top byte to 0x10 makes it 2^60, far beyond the end of the file.
         return write_file("phoff", patched(elf64, 0x20, {0, 0, 0, 0, 0, 0, 0, 0x10}));
       },
       "truncated ELF (program header table past end of file)"},
      {"another machine",
       [&] {
         // Bytes 18 and 19 are e_machine, lowest byte first; 40 is the number the ELF standard
         // gives to ARM.
         return write_file("arm", patched(elf64, 18, {40, 0}));
       },
       "unsupported machine ARM (only i386, x86-64 and AArch64)"},
      {"an unnamed machine",
       [&] {
         // 0xe7, 0x03 reads as 0x03e7 = 999, a machine without a name in the loader's message, so
         // the number itself is shown.
         return write_file("m999", patched(elf64, 18, {0xe7, 0x03}));
       },
       "unsupported machine 999 (only i386, x86-64 and AArch64)"},
      {"big-endian", [&] { return write_file("msb", patched(elf64, 5, {2})); },
       "unsupported byte order (only little-endian)"},
      {"bad class", [&] { return write_file("class", patched(elf64, 4, {3})); },
       "unsupported ELF class 3"},
      {"relocatable object", [] { return std::string(object_path); },
       "not an executable or shared object (a relocatable object)"},
      {"code above 4 GiB", [] { return std::string(above_4g_path); },
       "segment * does not fit in 32 bits"},
  };
  for (const Case &c : cases) {
    const std::string path = c.make();
    const std::string message = load_failure(path);
    const std::string prefix = path + ": ";
    // Has to be an ASSERT: substr below throws when the message is shorter than the prefix, as it
    // is when the file loads and the message is empty.
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << c.name << ": " << message;
    const std::string reason = message.substr(prefix.size());
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
    const size_t star = c.reason.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(reason, c.reason) << c.name;
    } else {
      const std::string head = c.reason.substr(0, star), tail = c.reason.substr(star + 1);
      // The length test stops head and tail from sharing characters and keeps the subtraction from
      // wrapping. "segment does not fit in 32 bits" has 31 characters and matches both ends
      // through its one space, but head and tail need 8 + 24 = 32, so it is refused.
      EXPECT_TRUE(reason.size() >= head.size() + tail.size() &&
                  reason.compare(0, head.size(), head) == 0 &&
                  reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << reason;
    }
  }
}

TEST(LoadElf, ExamplesLoadWithTheirFunctionsAndPltNames) {
  for (const example_binary &e : example_binaries) {
    SCOPED_TRACE(e.name);
    const sim::Image image = sim::load_elf(e.path);
    EXPECT_EQ(image.bitness, e.bitness);
    EXPECT_EQ(image.path, e.path);

    // Segments may touch but not overlap, hence LE, while function starts must strictly rise,
    // hence LT below: two symbols at one address have to end up in one function. Counting from 1
    // also makes an empty list pass without an index of -1.
    for (size_t i = 1; i < image.segments.size(); ++i)
      EXPECT_LE(image.segments[i - 1].end(), image.segments[i].start) << image.segments[i].name;
    for (size_t i = 1; i < image.functions.size(); ++i)
      EXPECT_LT(image.functions[i - 1].start, image.functions[i].start) << image.functions[i].name;
    for (const sim::ImageFunction &f : image.functions) {
      EXPECT_LT(f.start, f.end) << f.name;
      const sim::Segment *segment = image.segment_at(f.start);
      ASSERT_NE(segment, nullptr) << f.name;
      EXPECT_TRUE(segment->executable) << f.name;
    }

    for (const char *name : {"dense_switch", "sparse_switch", "checked_double", "fail_with",
                             "sum_until", "call_through", "main"}) {
      const sim::ImageFunction *f = image.function_named(name);
      ASSERT_NE(f, nullptr) << name;
      // These compare pointers, so lookup by name and by address must reach the same element. Ends
      // are exclusive, which makes end - 1 the last address that still belongs to the function.
      EXPECT_EQ(image.function_at(f->start), f) << name;
      EXPECT_EQ(image.function_at(f->end - 1), f) << name;
    }

    // The C library's routines are reached through the PLT or, without
    // one, through their GOT slots.
    std::set<std::string> callees;
    for (const auto &stub : image.plt_entries)
      callees.insert(stub.second);
    for (const auto &slot : image.got_slots)
      callees.insert(slot.second);
    // A build with fortified library calls imports __printf_chk in place of printf, so either
    // spelling counts.
    for (const char *name : {"abort", "exit", "printf"})
      EXPECT_TRUE(callees.count(name) || callees.count(std::string("__") + name + "_chk")) << name;
    // Examples with "noplt" in their name need no PLT entry for abort; for them the GOT slots
    // checked above are enough.
    if (std::string(e.name).find("noplt") == std::string::npos) {
      EXPECT_TRUE(std::any_of(image.plt_entries.begin(), image.plt_entries.end(),
                              [](const auto &stub) { return stub.second == "abort"; }));
    }

    const sim::Segment *bss = nullptr;
    for (const sim::Segment &s : image.segments)
      if (s.name == ".bss")
        bss = &s;
    ASSERT_NE(bss, nullptr);
    EXPECT_FALSE(bss->executable);
    // .bss takes up no bytes in the file, so the zero has to come from the image's own rule for
    // unstored memory.
    EXPECT_EQ(image.read32(bss->start), 0u);
  }
}

TEST(LoadElf, BytesInMemoryLoadLikeTheFile) {
  const example_binary &e = example("gcc-i386-pie");
  const bytes_t bytes = read_file(e.path);
  const sim::Image from_file = sim::load_elf(e.path);
  const sim::Image from_bytes = sim::load_elf_bytes("in-memory", bytes.data(), bytes.size());
  EXPECT_EQ(from_bytes.path, "in-memory");
  ASSERT_EQ(from_bytes.functions.size(), from_file.functions.size());
  for (size_t i = 0; i < from_file.functions.size(); ++i)
    EXPECT_EQ(from_bytes.functions[i].name, from_file.functions[i].name);
  EXPECT_EQ(from_bytes.plt_entries, from_file.plt_entries);
  // Segments read the one copy of the file that the image holds, however many
  // of them there are.
  ASSERT_TRUE(from_bytes.file);
  // `last` is one past the final byte, so a segment that ends exactly at the end of the file still
  // passes.
  const uint8_t *first = from_bytes.file->data(), *last = first + from_bytes.file->size();
  for (const sim::Segment &s : from_bytes.segments) {
    if (s.stored != 0) {
      EXPECT_TRUE(s.data >= first && s.data + s.stored <= last) << s.name;
    }
  }

  try {
    // A 32-bit ELF file header is 52 bytes long, so 100 bytes get past the header check and the
    // load stops at the section header table instead.
    sim::load_elf_bytes("in-memory", bytes.data(), 100);
    ADD_FAILURE() << "a cut image loaded";
  } catch (const sim::load_error &error) {
    EXPECT_STREQ(error.what(), "in-memory: truncated ELF (section header table past end of file)");
  }
}

// A mapped file that another program cuts short takes its pages away: reading
// them ends the process with a line naming the file, not a crash.
TEST(LoadElfDeathTest, AMappedFileCutShortEndsWithItsName) {
  // Twice the mapping threshold, so the file is mapped and not copied; the content is never parsed
  // as ELF.
  const std::string path = write_file("cut_short", bytes_t(2 * sim::mapped_file_size, 0x90));
  // The block runs in a child process, and its exit codes tell the outcomes apart: 2 means not
  // mapped, 3 that truncation failed, 4 that the read went through. Only the expected 1 comes from
  // the loader's own handling. The volatile variable keeps the compiler from dropping the read
  // that touches the lost page.
  EXPECT_EXIT(
      {
        const std::shared_ptr<const sim::FileBytes> file = sim::read_file_bytes(path);
        if (!file->mapped())
          std::_Exit(2);
        if (::truncate(path.c_str(), 0) != 0)
          std::_Exit(3);
        volatile uint8_t last = file->data()[file->size() - 1];
        (void)last;
        std::_Exit(4);
      },
      testing::ExitedWithCode(1), path + ": the file was cut short while it was read");
}

// A file of a mebibyte or more is mapped, not copied, and loads as its bytes do.
TEST(LoadElf, LargeFileIsMappedAndLoadsLikeItsBytes) {
  const example_binary &e = example("gcc-i386-pie");
  bytes_t padded = read_file(e.path);
  // Makes sure that the unpadded file is below the threshold, as the first case expects, and that
  // the resize grows the vector and cuts nothing off.
  ASSERT_LT(padded.size(), sim::mapped_file_size);
  // Exactly the threshold and not a byte more: a file of this very size must already be mapped.
  padded.resize(sim::mapped_file_size, 0);  // past every section: read by none
  struct Case {
    const char *name;
    std::string path;
    bool mapped;
  };
  const Case cases[] = {
      {"a small file is read", e.path, false},
      {"the same padded to a mebibyte", write_file("padded", padded), true},
      {"libc", libc_path, true},
  };
  for (const Case &c : cases) {
    const bytes_t bytes = read_file(c.path);
    const sim::Image from_file = sim::load_elf(c.path);
    ASSERT_TRUE(from_file.file) << c.name;
    EXPECT_EQ(from_file.file->mapped(), c.mapped) << c.name;
    // Equal sizes are asserted first because std::equal below reads as many bytes from the image
    // as `bytes` has.
    ASSERT_EQ(from_file.file->size(), bytes.size()) << c.name;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), from_file.file->data())) << c.name;
    const sim::Image from_bytes = sim::load_elf_bytes(c.path, bytes.data(), bytes.size());
    ASSERT_EQ(from_file.functions.size(), from_bytes.functions.size()) << c.name;
    for (size_t i = 0; i < from_file.functions.size(); ++i) {
      const sim::ImageFunction &a = from_file.functions[i], &b = from_bytes.functions[i];
      EXPECT_TRUE(a.name == b.name && a.start == b.start && a.end == b.end) << c.name << " " << a.name;
    }
    ASSERT_EQ(from_file.segments.size(), from_bytes.segments.size()) << c.name;
    for (size_t i = 0; i < from_file.segments.size(); ++i) {
      const sim::Segment &a = from_file.segments[i], &b = from_bytes.segments[i];
      EXPECT_TRUE(a.start == b.start && a.stored == b.stored) << c.name << " " << a.name;
      if (a.stored != 0) {  // .bss and its kind point nowhere
        // Each image holds its own copy or mapping, so the raw pointers differ; only the offsets
        // from the start of the file can be compared.
        EXPECT_EQ(a.data - from_file.file->data(), b.data - from_bytes.file->data())
            << c.name << " " << a.name;
      }
    }
  }
}

// Starts at the highest byte and shifts down to the lowest: bytes 34 12 give 0x12, then 0x1234.
// `n` may be at most 8. A position past the end makes at() throw, which fails the test instead of
// reading stray memory.
uint64_t little_endian(const bytes_t &b, size_t at, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i-- > 0;)
    value = value << 8 | b.at(at + i);
  return value;
}

// Every function symbol's size set to 2^64 - 1: each function ends where its
// segment does, never below its start.
TEST(LoadElf, SymbolSizesPastTheSegmentEndStopThere) {
  bytes_t bytes = read_file(example("gcc-x86_64").path);
  ASSERT_GT(bytes.size(), 0x40u);
  // 0x28, 0x3a and 0x3c are e_shoff, e_shentsize and e_shnum of the 64-bit header, which is 0x40
  // bytes long; hence the size check above.
  const uint64_t shoff = little_endian(bytes, 0x28, 8);
  const uint64_t shentsize = little_endian(bytes, 0x3a, 2), shnum = little_endian(bytes, 0x3c, 2);
  size_t patched_symbols = 0;
  for (uint64_t i = 0; i < shnum; ++i) {
    const size_t header = static_cast<size_t>(shoff + i * shentsize);
    if (little_endian(bytes, header + 4, 4) != 2)  // SHT_SYMTAB
      continue;
    // Within a 64-bit section header, the type is at 4, the file offset at 0x18 and the size at
    // 0x20.
    const uint64_t offset = little_endian(bytes, header + 0x18, 8);
    const uint64_t size = little_endian(bytes, header + 0x20, 8);
    // A 64-bit symbol takes 24 bytes, with its type in the low four bits of byte 4 and its size in
    // bytes 16 to 23. The condition leaves out an incomplete entry at the end.
    for (uint64_t sym = offset; sym + 24 <= offset + size; sym += 24)
      if ((bytes.at(static_cast<size_t>(sym) + 4) & 0xf) == 2) {  // STT_FUNC
        // Adding 2^64 - 1 wraps around: a function at 0x1000 would end at 0xfff, below its start,
        // if the sum were used as it is.
        std::fill_n(bytes.begin() + static_cast<long>(sym) + 16, 8, 0xff);
        ++patched_symbols;
      }
  }
  // Without a single patched symbol the checks below would say nothing about huge sizes.
  ASSERT_GT(patched_symbols, 0u);
  const sim::Image image = sim::load_elf_bytes("huge-sizes", bytes.data(), bytes.size());
  ASSERT_FALSE(image.functions.empty());
  for (const sim::ImageFunction &f : image.functions) {
    const sim::Segment *segment = image.segment_at(f.start);
    ASSERT_NE(segment, nullptr) << f.name;
    EXPECT_EQ(f.end, segment->end()) << f.name;
    // Functions now reach over their later neighbours up to the segment's end, yet a lookup at a
    // start must still give the function that begins there.
    EXPECT_EQ(image.function_at(f.start), &f) << f.name;
  }
}

TEST(LoadElf, CLibraryAliasesMergeUnderOneStableName) {
  const sim::Image libc = sim::load_elf(libc_path);
  EXPECT_GT(libc.functions.size(), 1000u);
  struct Case {
    const char *alias;
    const char *preferred;
  };
  // The first two rows merge names that share an address. `_exit` and `exit` are different
  // functions, so the preference for fewer underscores must not join them.
  const Case cases[] = {
      {"_IO_puts", "puts"},
      {"__libc_malloc", "malloc"},
      {"_exit", "_exit"},
      {"exit", "exit"},
  };
  for (const Case &c : cases) {
    const sim::ImageFunction *f = libc.function_named(c.alias);
    ASSERT_NE(f, nullptr) << c.alias;
    EXPECT_EQ(f->name, c.preferred) << c.alias;
    EXPECT_EQ(libc.function_named(c.preferred), f) << c.alias;
  }
}

// Two versions of one symbol are two functions, each by its full name; the
// bare name is the default (`@@`) one.
TEST(LoadElf, SymbolVersionsKeepEveryVersion) {
  const sim::Image libc = sim::load_elf(libc_path);
  struct Case {
    const char *bare, *default_version, *other_version;
  };
  // These version names belong to glibc on x86-64, so libc_path has to point to such a library.
  const Case cases[] = {
      {"glob", "glob@@GLIBC_2.27", "glob@GLIBC_2.2.5"},
      {"memcpy", "memcpy@@GLIBC_2.14", "memcpy@GLIBC_2.2.5"},
      {"realpath", "realpath@@GLIBC_2.3", "realpath@GLIBC_2.2.5"},
  };
  for (const Case &c : cases) {
    const sim::ImageFunction *bare = libc.function_named(c.bare);
    const sim::ImageFunction *other = libc.function_named(c.other_version);
    ASSERT_NE(bare, nullptr) << c.bare;
    ASSERT_NE(other, nullptr) << c.other_version;
    // The bare name and the `@@` name lead to one function, which reports the bare name; the older
    // version keeps its suffix, or the two could not be told apart.
    EXPECT_EQ(libc.function_named(c.default_version), bare) << c.default_version;
    EXPECT_NE(other->start, bare->start) << c.other_version;
    EXPECT_EQ(bare->name, c.bare);
    EXPECT_EQ(other->name, c.other_version);
  }
  // Versions name what the file defines, never what it imports.
  const sim::Image example_library = sim::load_elf(example("gcc-x86_64-shared").path);
  for (const sim::ImageFunction &f : example_library.functions)
    EXPECT_EQ(f.name.str().find('@'), std::string::npos) << f.name;
}

// The readable name replaces the mangled one and is not added beside it: asking for the mangled
// spelling must find nothing.
TEST(LoadElf, CxxNamesAreDemangled) {
  const sim::Image libstdcxx = sim::load_elf(libstdcxx_path);
  EXPECT_NE(libstdcxx.function_named("std::terminate()"), nullptr);
  EXPECT_EQ(libstdcxx.function_named("_ZSt9terminatev"), nullptr);
}

}  // namespace

namespace {

sim::Image load_forged(const bytes_t &bytes) {
  return sim::load_elf_bytes("forged.elf", bytes.data(), bytes.size());
}

// The symbols at one start in table order, and the names the function gets.
struct alias_case {
  const char *name;
  std::vector<const char *> symbols;
  const char *want_name;
  std::vector<std::string> want_aliases;
};

forged::bytes_t symbols_at_one_start(const std::vector<const char *> &names) {
  forged::elf_file elf;
  elf.text = forged::counting_loop();
  for (const char *name : names) {
    // The offset is taken before the text is appended, so it points at the name's first character.
    // A repeated name is stored again at a new offset, so repeats can only be recognised by
    // comparing text.
    elf.symbols.push_back({static_cast<uint32_t>(elf.strtab.size()), elf.text_address, 10});
    elf.strtab += name;
    elf.strtab += '\0';
  }
  return elf.bytes();
}

}  // namespace

TEST(LoadElf, AliasesAtOneStartAreEachKeptOnce) {
  // In the second row a, b and c remain in alphabetical order, the first becoming the name. In the
  // third, plain byte order would put "__x" first because '_' sorts before 'x'; the underscore
  // count has to decide before the text does.
  const alias_case cases[] = {
      {"one symbol", {"f"}, "f", {}},
      {"repeats dropped", {"b", "a", "b", "a", "c"}, "a", {"b", "c"}},
      {"fewer underscores first", {"__x", "_x", "x"}, "x", {"_x", "__x"}},
  };
  for (const alias_case &c : cases) {
    const sim::Image image = load_forged(symbols_at_one_start(c.symbols));
    ASSERT_EQ(image.functions.size(), 1u) << c.name;
    EXPECT_EQ(image.functions[0].name, c.want_name) << c.name;
    std::vector<std::string> aliases(image.functions[0].aliases.begin(),
                                     image.functions[0].aliases.end());
    EXPECT_EQ(aliases, c.want_aliases) << c.name;
  }
  const sim::Image many = load_forged(forged::elf_aliases());
  ASSERT_EQ(many.functions.size(), 1u);
  EXPECT_EQ(many.functions[0].name, "alias_000000");
  // 100000 names at one address: the first becomes the function's name, which leaves 99999
  // aliases.
  ASSERT_EQ(many.functions[0].aliases.size(), 99999u);
  EXPECT_EQ(many.functions[0].aliases.back(), "alias_099999");
}

// Names are cut at max_name_length, and one text is one shared copy however
// many symbols carry it.
TEST(LoadElf, ForgedNamesAreCutAndShared) {
  const sim::Image suffixes = load_forged(forged::elf_suffix_names());
  ASSERT_EQ(suffixes.functions.size(), 20000u);
  size_t longest = 0;
  for (const sim::ImageFunction &f : suffixes.functions)
    longest = std::max(longest, f.name.size());
  // Equality checks both sides of the limit: no name is longer, and at least one is long enough to
  // reach it.
  EXPECT_EQ(longest, sim::max_name_length);

  forged::elf_file elf;
  // 0xC3 is the one-byte x86 return, so each of the 1000 addresses can be a function of its own,
  // and all of them use the name at string offset 1.
  elf.text.assign(1000, 0xC3);
  elf.strtab += "shared_name";
  elf.strtab += '\0';
  for (uint32_t i = 0; i < 1000; ++i)
    elf.symbols.push_back({1, elf.text_address + i, 1});
  const sim::Image same = load_forged(elf.bytes());
  ASSERT_EQ(same.functions.size(), 1000u);
  for (const sim::ImageFunction &f : same.functions)
    EXPECT_TRUE(f.name.shares(same.functions[0].name)) << std::hex << f.start;
}

// Names are interned on several threads: still one copy per text, whether a
// text names a few symbols or more than one thread reads.
TEST(LoadElf, EqualNamesShareOneCopyWhateverTheirCount) {
  struct Case {
    const char *name;
    uint32_t symbols;
    std::vector<std::string> texts;  // symbol i is named texts[i % size]
  };
  const Case cases[] = {
      {"one text, a few symbols", 10, {"shared_name"}},
      {"one text, more symbols than one thread reads", 30000, {"shared_name"}},
      {"two texts, each on every other symbol", 30000, {"first_name", "second_name"}},
  };
  for (const Case &c : cases) {
    forged::elf_file elf;
    // One byte of code per symbol gives symbol i the address text_address + i, so no two symbols
    // merge as aliases.
    elf.text.assign(c.symbols, 0xC3);
    std::vector<uint32_t> offsets;
    for (const std::string &text : c.texts) {
      offsets.push_back(static_cast<uint32_t>(elf.strtab.size()));
      elf.strtab += text;
      elf.strtab += '\0';
    }
    for (uint32_t i = 0; i < c.symbols; ++i)
      elf.symbols.push_back({offsets[i % offsets.size()], elf.text_address + i, 1});
    const sim::Image image = load_forged(elf.bytes());
    ASSERT_EQ(image.functions.size(), c.symbols) << c.name;
    for (size_t i = 0; i < image.functions.size(); ++i) {
      // Functions are sorted by start, so function i carries text i % size. With two texts,
      // function 5 is compared with function 1, both "second_name"; sharing asks for the same
      // copy, not just equal characters.
      const sim::Name &first = image.functions[i % c.texts.size()].name;
      ASSERT_TRUE(image.functions[i].name.shares(first)) << c.name << " " << i;
    }
  }
}
