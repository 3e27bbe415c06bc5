/*
 * Decides from names whether a call's destination gives control back, and whether it is the C
 * runtime's __libc_start_main. Every name test for the former ends in never_returns, which reduces
 * a name to its bare form and looks it up in a sorted table fixed at compile time. The functions
 * above it only find which names belong to an address: a PLT stub's, a function's own and its
 * aliases, or a GOT slot's symbol. An address without a name counts as returning, and nothing is
 * stored between calls.
 */
#include "noreturn_names.hpp"

#include <algorithm>
#include <array>

namespace sim {

namespace {

// Sorted, for a binary search: the C and C++ runtimes' names (glibc's, with
// its internal fatal paths; MinGW's and msvcrt's; Wine's; newlib's and
// bionic's assert), and the Windows imports that end a process or a thread or
// throw.
constexpr std::array<std::string_view, 76> noreturn_names = {
    "ExitProcess",
    "ExitThread",
    "FatalAppExitA",
    "FatalAppExitW",
    "FatalExit",
    "FreeLibraryAndExitThread",
    "RaiseFailFastException",
    "RtlExitUserProcess",
    "RtlExitUserThread",
    "RtlRaiseStatus",
    "_CxxThrowException",
    "_Exit",
    "_Unwind_Resume",
    "__assert",
    "__assert2",
    "__assert_fail",
    "__assert_func",
    "__assert_perror_fail",
    "__assert_rtn",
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
    "__fastfail",
    "__fortify_fail",
    "__libc_dynarray_at_failure",
    "__libc_fatal",
    "__libc_longjmp",
    "__libc_message",
    "__libc_siglongjmp",
    "__libc_start_call_main",
    "__libc_start_main",
    "__longjmp_chk",
    "__pthread_unwind",
    "__pthread_unwind_next",
    "__report_gsfailure",
    "__report_rangecheckfailure",
    "__stack_chk_fail",
    "__stack_chk_fail_local",
    "__std_terminate",
    "__wine_longjmp",
    "_amsg_exit",
    "_assert",
    "_dl_fatal_printf",
    "_dl_signal_error",
    "_exit",
    "_invalid_parameter_noinfo_noreturn",
    "_invoke_watson",
    "_longjmp",
    "_longjmpex",
    "_wassert",
    "abort",
    "err",
    "errx",
    "exit",
    "longjmp",
    "pthread_exit",
    "quick_exit",
    "siglongjmp",
    "std::_Exit",
    "std::__glibcxx_assert_fail",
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

// The comparison is strict, so a duplicate fails as well as a misplaced name. Order is by
// character code: capitals, then underscore, then small letters. Too few names for the declared
// array size fail too, since the empty entries left at the end sort before "verrx".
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
  // "std::terminate()" is cut to "std::terminate". A name that opens with the parenthesis, such as
  // "(anonymous namespace)::f()", is left whole instead of being cut to nothing.
  if (parameters != std::string_view::npos && parameters > 0)
    name = name.substr(0, parameters);
  // libstdc++'s throwers: std::__throw_length_error(char const*) and the rest.
  constexpr std::string_view throwers = "std::__throw_";
  return std::binary_search(noreturn_names.begin(), noreturn_names.end(), name) ||
         name.substr(0, throwers.size()) == throwers;
}

bool named_noreturn(const Image &image, uint32_t ea) {
  const ImageFunction *function = image.function_at(ea);
  // function_at may give a function that merely contains ea; its name says nothing about a call
  // into its middle, so null is passed then.
  return named_noreturn(image, ea, function && function->start == ea ? function : nullptr);
}

bool named_noreturn(const Image &image, uint32_t ea, const ImageFunction *function) {
  // A stub whose name is not in the table does not settle the matter: the function's names are
  // still tried.
  if (const std::string *stub = image.plt_name(ea); stub && never_returns(*stub))
    return true;
  if (!function)
    return false;
  // An i386 PE's C symbols carry the leading underscore of their decoration.
  const bool decorated = image.format == "PE" && image.bitness == 32;
  auto says_so = [decorated](const std::string &name) {
    // Exactly one underscore is taken off, and the name is tried as it stands first: "_exit"
    // matches directly, "__exit" only as "_exit".
    return never_returns(name) ||
           (decorated && !name.empty() && name[0] == '_' && never_returns(name.substr(1)));
  };
  return says_so(function->name) ||
         std::any_of(function->aliases.begin(), function->aliases.end(), says_so);
}

bool is_noreturn_target(const Image &image, uint32_t target) {
  return image.noreturn_reason(target) || named_noreturn(image, target);
}

bool is_noreturn_slot(const Image &image, uint32_t slot) {
  // Only the slot's exact address counts; a slot without a symbol is taken to return.
  auto found = image.got_slots.find(slot);
  return found != image.got_slots.end() && never_returns(found->second);
}

bool names_libc_start_main(const std::string &name) {
  static const std::string wanted = "__libc_start_main";
  // The end or '@' must follow, so "__libc_start_main_impl" is refused. A shorter name already
  // fails the comparison, which keeps the index within the string.
  return name.compare(0, wanted.size(), wanted) == 0 &&
         (name.size() == wanted.size() || name[wanted.size()] == '@');
}

bool calls_libc_start_main(const Image &image, std::optional<uint32_t> target,
                           std::optional<uint32_t> slot) {
  // A known target decides alone, and the slot is then not looked at. Likewise a stub's name
  // settles the answer before any function is searched.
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
