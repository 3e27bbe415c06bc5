/*
 * Decides by name whether a call comes back, so that a path can end at calls such as exit or a C++
 * throw. calls_noreturn finds the names of what the call lands in, through its direct target or
 * through a GOT slot, and never_returns checks each against a sorted table after cutting off
 * decorations.
 */
#include "noreturn_calls.hpp"

#include <algorithm>
#include <array>

#include "x86_flow.hpp"

namespace sim {

namespace {

// Sorted, for a binary search: the C and C++ runtimes' names, and the Windows
// imports that end a process or a thread or throw.
constexpr std::array<std::string_view, 50> noreturn_names = {
    "ExitProcess",
    "ExitThread",
    "FatalAppExitA",
    "FatalAppExitW",
    "FatalExit",
    "RtlExitUserProcess",
    "_CxxThrowException",
    "_Exit",
    "_Unwind_Resume",
    "__assert",
    "__assert_fail",
    "__assert_perror_fail",
    "__chk_fail",
    "__cxa_bad_cast",
    "__cxa_bad_typeid",
    "__cxa_call_terminate",
    "__cxa_call_unexpected",
    "__cxa_deleted_virtual",
    "__cxa_pure_virtual",
    "__cxa_rethrow",
    "__cxa_throw",
    "__cxa_throw_bad_array_new_length",
    "__fortify_fail",
    "__libc_fatal",
    "__libc_start_main",
    "__longjmp_chk",
    "__report_gsfailure",
    "__stack_chk_fail",
    "__stack_chk_fail_local",
    "_amsg_exit",
    "_exit",
    "_longjmp",
    "abort",
    "err",
    "errx",
    "exit",
    "longjmp",
    "pthread_exit",
    "quick_exit",
    "siglongjmp",
    "std::_Exit",
    "std::abort",
    "std::exit",
    "std::quick_exit",
    "std::rethrow_exception",
    "std::terminate",
    "std::unexpected",
    "thrd_exit",
    "verr",
    "verrx",
};

// Strict order also rules out duplicates, and an array size larger than the list fails too: the
// unfilled entries are empty strings, which do not ascend.
constexpr bool ascending(const std::array<std::string_view, noreturn_names.size()> &names) {
  for (size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i]))
      return false;
  return true;
}
static_assert(ascending(noreturn_names), "noreturn_names is searched by bisection");

}  // namespace

// Cuts the '@' suffix first and the parameter list second: `exit@plt` becomes exit,
// `std::exit(int)` becomes std::exit. A '(' at position 0 starts the name itself, as in
// `(anonymous namespace)::f`, and is kept.
bool never_returns(std::string_view name) {
  name = name.substr(0, name.find('@'));
  const size_t parameters = name.find('(');
  if (parameters != std::string_view::npos && parameters > 0)
    name = name.substr(0, parameters);
  // libstdc++'s throwers: std::__throw_length_error(char const*) and the rest.
  constexpr std::string_view throwers = "std::__throw_";
  return std::binary_search(noreturn_names.begin(), noreturn_names.end(), name) ||
         name.substr(0, throwers.size()) == throwers;
}

bool is_noreturn_name(const std::string &name) { return never_returns(name); }

bool calls_noreturn(const Image &image, const path_facts &facts, const decoded_instruction &d) {
  if (const std::optional<uint32_t> target = branch_target(d)) {
    if (const std::string *stub = image.plt_name(*target); stub && never_returns(*stub))
      return true;
    // A target inside a function's body says nothing about that function's name, so only an exact
    // start counts. One matching alias is enough, as aliases name the same code.
    const ImageFunction *function = image.function_at(*target);
    if (!function || function->start != *target)
      return false;
    return never_returns(function->name.str()) ||
           std::any_of(function->aliases.begin(), function->aliases.end(),
                       [](const Name &alias) { return never_returns(alias.str()); });
  }
  // For an indirect call the path facts supply the slot's address; without one the call is taken
  // to return.
  const std::optional<uint32_t> slot = facts.target_slot(d);
  if (!slot)
    return false;
  auto found = image.got_slots.find(*slot);
  return found != image.got_slots.end() && never_returns(found->second.str());
}

}  // namespace sim
