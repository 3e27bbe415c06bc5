#include "noreturn_names.hpp"

#include <algorithm>
#include <array>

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

constexpr bool ascending(const std::array<std::string_view, noreturn_names.size()> &names) {
  for (size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i]))
      return false;
  return true;
}
static_assert(ascending(noreturn_names), "noreturn_names is searched by bisection");

}  // namespace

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

bool is_noreturn_target(const Image &image, uint32_t target) {
  if (const std::string *stub = image.plt_name(target); stub && never_returns(*stub))
    return true;
  const ImageFunction *function = image.function_at(target);
  if (!function || function->start != target)
    return false;
  return never_returns(function->name) ||
         std::any_of(function->aliases.begin(), function->aliases.end(),
                     [](const std::string &alias) { return never_returns(alias); });
}

bool is_noreturn_slot(const Image &image, uint32_t slot) {
  auto found = image.got_slots.find(slot);
  return found != image.got_slots.end() && never_returns(found->second);
}

bool names_libc_start_main(const std::string &name) {
  static const std::string wanted = "__libc_start_main";
  return name.compare(0, wanted.size(), wanted) == 0 &&
         (name.size() == wanted.size() || name[wanted.size()] == '@');
}

bool calls_libc_start_main(const Image &image, std::optional<uint32_t> target,
                           std::optional<uint32_t> slot) {
  if (target) {
    if (const std::string *name = image.plt_name(*target))
      return names_libc_start_main(*name);
    const ImageFunction *function = image.function_at(*target);
    return function && function->start == *target && names_libc_start_main(function->name);
  }
  if (!slot)
    return false;
  auto named = image.got_slots.find(*slot);
  return named != image.got_slots.end() && names_libc_start_main(named->second);
}

}  // namespace sim
