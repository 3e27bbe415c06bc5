// The flow builder on real binaries that the test command installs anyway,
// against objdump: every instruction start of every analysed function agrees,
// calls into a routine named as never returning end their blocks, and little
// code is left unreached behind jumps whose targets were not found. Prints the
// figures of each binary; one that is not installed is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "discovery.hpp"
#include "loaders_fixtures.hpp"
#include "objdump_oracle.hpp"
#include "pe_fixtures.hpp"
#include "pe_image.hpp"
#include "instruction_set.hpp"
#include "parallel_jobs.hpp"

namespace {

using namespace loaders_test;
using clock_type = std::chrono::steady_clock;

struct real_binary {
  const char *name;
  const char *path;
  // 0: every function; else this many in a row from each of four places
  // spread over the file, to keep objdump's share short on a large one.
  size_t slice_functions;
  // Calls to a callee that objdump names, is_noreturn_name calls never
  // returning, and that the flow lets fall through.
  size_t max_noreturn_fall_throughs;
  // Instructions in functions with an unresolved jump that no block holds
  // (padding aside), per thousand analysed instructions.
  double max_unreached_per_mille;
  bool pe = false;  // a PE file, loaded with load_pe, its functions discovered
};

std::ostream &operator<<(std::ostream &out, const real_binary &b) { return out << b.name; }

// Thresholds from measurement: no call falls through anywhere; at most 6
// instructions stay unreached in the GNU libraries and Python (0.03 per
// mille); LLVM, built by clang, leaves its covered switches without a bound
// check, which stay unresolved: 19 per mille on x86-64, 30 on i386, as over
// the whole of each.
// Debian's arm64 builds: every instruction start agrees, no call falls
// through, at most 1 per mille unreached (measured 0.01 in libc, 0.21 in
// libstdc++, none in SQLite and Python, whose computed gotos read tables of
// addresses by a masked opcode).
// The Wine DLLs, built by MinGW's gcc: every instruction start agrees with
// objdump (which shows `fwait` and the x87 instruction after it as one); at
// most 2 instructions per mille stay behind an unresolved jump (measured
// 1.3 in mshtml, 2.0 in kernelbase, 1.5 in user32, none in the others).
#define WINE_DLLS "/usr/lib/i386-linux-gnu/wine/i386-windows/"
constexpr double PE_UNREACHED = 2.5;

const real_binary real_binaries[] = {
    {"libc_x86_64", libc_path, 0, 0, 0.1},
    {"libc_i386", libc32_path, 0, 0, 0.1},
    {"libstdcxx_x86_64", libstdcxx_path, 0, 0, 0.1},
    {"libstdcxx_i386", libstdcxx32_path, 0, 0, 0.1},
    {"libxml2_x86_64", libxml2_path, 0, 0, 0.1},
    {"libxml2_i386", libxml2_32_path, 0, 0, 0.1},
    {"python3_11", python_path, 0, 0, 0.1},
    {"libLLVM_15_x86_64", libllvm_path, 1000, 0, 25},
    {"libLLVM_15_i386", libllvm32_path, 1000, 0, 40},
    // Debian's arm64 builds (scripts/fetch-arm64-binaries.sh).
    {"libc_aarch64", arm64_libc_path, 0, 0, 1},
    {"libstdcxx_aarch64", arm64_libstdcxx_path, 0, 0, 1},
    {"libsqlite3_aarch64", arm64_libsqlite3_path, 0, 0, 1},
    {"python3_11_aarch64", arm64_python_path, 0, 0, 1},
    // PE32: the example built by MinGW, and DLLs of the Wine packages.
    {"mingw_loops_exe", pe_example_path, 0, 0, 0.1, true},
    {"wine_mshtml", WINE_DLLS "mshtml.dll", 1000, 0, PE_UNREACHED, true},
    {"wine_shell32", WINE_DLLS "shell32.dll", 1000, 0, PE_UNREACHED, true},
    {"wine_kernelbase", WINE_DLLS "kernelbase.dll", 0, 0, PE_UNREACHED, true},
    {"wine_comctl32", WINE_DLLS "comctl32.dll", 0, 0, PE_UNREACHED, true},
    {"wine_user32", WINE_DLLS "user32.dll", 0, 0, PE_UNREACHED, true},
    {"wine_msvcrt", WINE_DLLS "msvcrt.dll", 0, 0, PE_UNREACHED, true},
    {"wine_ntdll", WINE_DLLS "ntdll.dll", 0, 0, PE_UNREACHED, true},
};

bool installed(const char *path) {
  struct stat info;
  return *path && ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Runs of consecutive functions, each [first, last] by position.
std::vector<std::pair<size_t, size_t>> sampled_runs(size_t count, size_t run) {
  if (run == 0 || 4 * run >= count)
    return {{0, count - 1}};
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t k = 0; k < 4; ++k) {
    const size_t first = (2 * k + 1) * count / 8;
    runs.emplace_back(first, std::min(count, first + run) - 1);
  }
  return runs;
}

struct figures {
  size_t functions = 0, blocks = 0, tables = 0, instructions = 0;
  size_t noreturn_calls = 0, fall_throughs = 0;
  size_t unresolved_jumps = 0, functions_with_unresolved = 0;
  size_t unreached_instructions = 0, unreached_bytes = 0;
  double analysis = 0, slowest = 0;
  std::string slowest_name;
};

class RealBinary : public ::testing::TestWithParam<real_binary> {};

TEST_P(RealBinary, AgreesWithObjdump) {
  const real_binary &b = GetParam();
  if (!installed(b.path))
    GTEST_SKIP() << b.name << ": " << (*b.path ? b.path : "no i386 toolchain")
                 << " is not installed";
  const auto started = clock_type::now();
  sim::Image image = b.pe ? sim::load_pe(b.path) : sim::load_elf(b.path);
  if (b.pe)
    sim::discover_functions(image);
  const double load = std::chrono::duration<double>(clock_type::now() - started).count();
  ASSERT_GT(image.functions.size(), 100u);

  const auto listing_started = clock_type::now();
  listing_t listing;
  const auto runs = sampled_runs(image.functions.size(), b.slice_functions);
  for (const auto &[first, last] : runs) {
    if (runs.size() == 1 && b.slice_functions == 0) {
      listing = objdump_listing(b.path);
      break;
    }
    listing.merge(objdump_listing(b.path, image.functions[first].start, image.functions[last].end));
  }
  const double listed = std::chrono::duration<double>(clock_type::now() - listing_started).count();
  ASSERT_FALSE(listing.empty());

  figures f;
  int mismatches = 0;
  for (const auto &[first, last] : runs)
    for (size_t i = first; i <= last; ++i) {
      const sim::ImageFunction &function = image.functions[i];
      const auto before = clock_type::now();
      const sim::FunctionFlow flow = sim::analyze_function(image, function, false);
      const double took = std::chrono::duration<double>(clock_type::now() - before).count();
      f.analysis += took;
      if (took > f.slowest) {
        f.slowest = took;
        f.slowest_name = function.name;
      }
      ++f.functions;
      f.blocks += flow.own_block_count;
      f.instructions += flow.instructions.size();
      for (int k = 0; k < flow.own_block_count; ++k)
        f.tables += flow.blocks[k].successors.size() > 2;

      mismatches += compare_with_objdump(function, flow, listing);
      if (mismatches > 20)
        FAIL() << "too many mismatches";

      for (const sim::Instruction &insn : flow.instructions) {
        auto text = listing.find(insn.address);
        if (text == listing.end() || !sim::is_noreturn_name(called_name(text->second)))
          continue;
        ++f.noreturn_calls;
        const sim::FlowBlock *block = own_block_at(flow, insn.address);
        if (!block || block->end != insn.end() || !block->successors.empty()) {
          ++f.fall_throughs;
          ADD_FAILURE() << function.name << ": " << text->second << " falls through";
        }
      }

      if (flow.unresolved_jumps.empty())
        continue;
      f.unresolved_jumps += flow.unresolved_jumps.size();
      ++f.functions_with_unresolved;
      for (auto it = listing.lower_bound(function.start);
           it != listing.end() && it->first < function.end; ++it) {
        if (own_block_at(flow, it->first) || is_padding(it->second))
          continue;
        const auto next = std::next(it);
        const uint32_t end =
            next == listing.end() ? function.end : std::min(next->first, function.end);
        ++f.unreached_instructions;
        f.unreached_bytes += end - it->first;
      }
    }

  const double per_mille = 1000.0 * f.unreached_instructions / std::max<size_t>(1, f.instructions);
  std::cout << "[ figures  ] " << b.name << " (" << b.path << "): " << f.functions << " of "
            << image.functions.size() << " functions, " << f.blocks << " blocks, " << f.instructions
            << " instructions, " << f.tables << " jump tables; " << f.noreturn_calls
            << " calls never returning, " << f.fall_throughs << " falling through; "
            << f.unresolved_jumps << " unresolved jumps in " << f.functions_with_unresolved
            << " functions, " << f.unreached_instructions << " instructions (" << f.unreached_bytes
            << " bytes, " << per_mille << " per mille) unreached there; load " << load
            << " s, objdump " << listed << " s, analysis " << f.analysis << " s; slowest "
            << f.slowest_name << " " << f.slowest << " s\n";
  EXPECT_LE(f.fall_throughs, b.max_noreturn_fall_throughs);
  EXPECT_LE(per_mille, b.max_unreached_per_mille);
}

INSTANTIATE_TEST_SUITE_P(CrossCheck, RealBinary, ::testing::ValuesIn(real_binaries),
                         [](const ::testing::TestParamInfo<real_binary> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A whole binary as a user opens it (discovery, then every function decoded):
// the bytes of the functions with an unresolved jump that no block holds, as
// a share of the file's executable bytes, stay below max_share: the goal is
// 0.1 % of the code (1 % on libLLVM), a row tighter where the figure is far
// below it. Figures from measurement (README, "Unreached code"): 0.015 % on
// x86-64 libc, 0.058 % on i386 libc (glibc's hand-written memmove variants
// that jump by a remainder of their copy loops), 0.013 % on python3.11,
// 0.053 % and 0.0035 % on libLLVM.
struct unreached_goal {
  const char *name;
  const char *path;
  double max_share;
};

std::ostream &operator<<(std::ostream &out, const unreached_goal &g) { return out << g.name; }

const unreached_goal unreached_goals[] = {
    {"libc_x86_64", libc_path, 0.0005},
    {"libc_i386", libc32_path, 0.001},
    {"python3_11", python_path, 0.0005},
    {"libLLVM_15_x86_64", libllvm_path, 0.01},
    {"libLLVM_15_i386", libllvm32_path, 0.01},
};

class UnreachedBytes : public ::testing::TestWithParam<unreached_goal> {};

// The bytes of [f.start, f.end) that no own block of flow holds.
uint64_t bytes_in_no_block(const sim::ImageFunction &f, const sim::FunctionFlow &flow) {
  std::vector<std::pair<uint32_t, uint32_t>> covered;
  for (int b = 0; b < flow.own_block_count; ++b)
    covered.emplace_back(std::max(flow.blocks[b].start, f.start),
                         std::min(flow.blocks[b].end, f.end));
  std::sort(covered.begin(), covered.end());
  uint64_t in_blocks = 0;
  uint32_t reached = f.start;
  for (const auto &[start, end] : covered)
    if (end > std::max(start, reached)) {
      in_blocks += end - std::max(start, reached);
      reached = end;
    }
  return f.end > f.start ? (f.end - f.start) - in_blocks : 0;
}

TEST_P(UnreachedBytes, LittleCodeBehindUnresolvedJumps) {
  const unreached_goal &g = GetParam();
  if (!installed(g.path))
    GTEST_SKIP() << g.name << ": " << (*g.path ? g.path : "no i386 toolchain")
                 << " is not installed";
  sim::Image image = sim::load_binary(g.path);
  sim::discover_functions(image);
  uint64_t code = 0;
  for (const sim::Segment &s : image.segments)
    if (s.executable)
      code += s.stored;
  ASSERT_GT(code, 0u);
  std::vector<uint64_t> unreached(image.functions.size(), 0);
  std::vector<size_t> jumps(image.functions.size(), 0);
  sim::for_each_job(image.functions.size(), 64, [&](size_t i) {
    const sim::FunctionFlow flow = sim::analyze_function(image, image.functions[i], true);
    jumps[i] = flow.unresolved_jumps.size();
    if (jumps[i] != 0)
      unreached[i] = bytes_in_no_block(image.functions[i], flow);
  });
  uint64_t bytes = 0;
  size_t unresolved = 0;
  for (size_t i = 0; i < unreached.size(); ++i) {
    bytes += unreached[i];
    unresolved += jumps[i];
  }
  const double share = static_cast<double>(bytes) / static_cast<double>(code);
  std::cout << "[ figures  ] " << g.name << ": " << image.functions.size() << " functions, "
            << unresolved << " unresolved jumps, " << bytes << " of " << code
            << " executable bytes in no block behind them (" << 100 * share << " %)\n";
  EXPECT_LE(share, g.max_share);
}

INSTANTIATE_TEST_SUITE_P(WholeBinary, UnreachedBytes, ::testing::ValuesIn(unreached_goals),
                         [](const ::testing::TestParamInfo<unreached_goal> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
