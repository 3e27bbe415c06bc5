/*
 * Turns a command line into an exit status. run_cli wraps dispatch, which takes --threads out
 * first, then answers help, version and replay itself or hands the remaining arguments to a front
 * end's subcommand. The option helpers share one scheme: each erases what it recognises from the
 * argument vector, so operands are what is left, and an error text already set is kept, so the
 * first mistake is the one reported. Standard output is checked for failed writes before a
 * command's success is believed, and once more when dispatch returns.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

#include "heap.hpp"
#include "host_session.hpp"
#include "output_stream.hpp"
#include "places.hpp"

#ifndef VANTRO_DEFAULT_MODULE
#define VANTRO_DEFAULT_MODULE "colorize_loops"
#endif
#ifndef VANTRO_BUILT_EXAMPLE
// Has to be a string literal, not a variable: the Windows and AArch64 paths are made by pasting
// ".exe" and "-aarch64" onto it as adjacent literals.
#define VANTRO_BUILT_EXAMPLE "examples/loops"
#endif
#ifndef VANTRO_VERSION
#define VANTRO_VERSION "unknown"
#endif

namespace sim::app {

namespace {

// Where an installed vantro-sim keeps the module and the example, relative to
// the prefix above its bin/ folder. Only the Linux host is installed, and
// only Linux says where the running executable is (/proc/self/exe).
#ifdef __linux__
constexpr bool FINDS_INSTALLED = true;
#else
constexpr bool FINDS_INSTALLED = false;
#endif
// These paths have no leading slash. Joining an absolute path to the prefix with operator/ would
// discard the prefix.
constexpr char INSTALLED_MODULE[] = "lib/colorize_loops/plugins/colorize_loops.so";
constexpr char INSTALLED_EXAMPLE[] = "lib/colorize_loops/loops";
constexpr char INSTALLED_WINDOWS_EXAMPLE[] = "lib/colorize_loops/loops.exe";
constexpr char INSTALLED_AARCH64_EXAMPLE[] = "lib/colorize_loops/loops-aarch64";

// PREFIX/relative for the prefix that holds the running executable's folder,
// when that file exists; else built.
std::string installed_or_built(const char *relative, const char *built) {
  if (!FINDS_INSTALLED)
    return built;
  // The error_code overloads report a failure without throwing, so an unreadable link or a missing
  // file ends in the built path instead of an exception.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return built;
  // The first parent_path drops the executable's name and the second its folder:
  // /usr/bin/vantro-sim gives /usr, and the module is then looked for under
  // /usr/lib/colorize_loops.
  const std::filesystem::path installed = exe.parent_path().parent_path() / relative;
  return std::filesystem::is_regular_file(installed, error) ? installed.string() : built;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and an empty text
// gives none.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Where two texts differ: the lines between their common start and common
// end, with a few lines of context before.
void print_difference(const std::string &want, const std::string &got, std::ostream &out) {
  const std::vector<std::string> a = lines_of(want), b = lines_of(got);
  // Index of the first line that differs, which is also the length of the common start. It equals
  // a text's size when that text is wholly a prefix of the other.
  size_t first = 0;
  while (first < a.size() && first < b.size() && a[first] == b[first])
    ++first;
  size_t tail = 0;
  // The common end may not reach back into the common start, hence the bounds less first. With x,
  // y wanted and x, z, y got, first is 1 and tail stops at 1, leaving only z as the difference.
  while (tail < a.size() - first && tail < b.size() - first &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  constexpr size_t SHOWN = 20;
  // Line numbers count from 1 and both ends are included, so an empty side shows an end below its
  // start: for x, y against x, z, y this prints 2..1 expected, 2..2 got.
  out << "  lines " << first + 1 << ".." << a.size() - tail << " expected, " << first + 1 << ".."
      << b.size() - tail << " got (expected " << a.size() << " lines, got " << b.size() << ")\n";
  for (size_t i = first >= 3 ? first - 3 : 0; i < first; ++i)
    out << "    " << a[i] << "\n";
  for (size_t i = first; i < a.size() - tail && i < first + SHOWN; ++i)
    out << "  - " << a[i] << "\n";
  // With 50 differing lines, 20 are printed and this says 30 more. The comparison comes first
  // because the subtraction is unsigned and would wrap for a shorter difference.
  if (a.size() - tail > first + SHOWN)
    out << "  - ... " << a.size() - tail - first - SHOWN << " more\n";
  for (size_t i = first; i < b.size() - tail && i < first + SHOWN; ++i)
    out << "  + " << b[i] << "\n";
  if (b.size() - tail > first + SHOWN)
    out << "  + ... " << b.size() - tail - first - SHOWN << " more\n";
}

std::string read_file(const std::string &path, bool &ok) {
  // Binary mode keeps line ends as they are on disk, so the comparison with a golden file is byte
  // for byte. An empty file still answers ok with an empty text; ok is false when the file cannot
  // be opened.
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream text;
  if (ok)
    text << in.rdbuf();
  return text.str();
}

// The whole output of a script as a golden file holds it: stdout, then any
// error and the exit status.
std::string captured_replay(const std::string &script, const ReplayOptions &options) {
  std::ostringstream out;
  // One stream serves as both output and errors, so messages land in the text in the order in
  // which they were written.
  const int status = replay_script(script, options, out, out);
  if (status != 0)
    out << "exit status " << status << "\n";
  return out.str();
}

// print_command_help searches this text for words in capitals: SCRIPT here is what makes replay's
// help include the grammar of places. Rewording it changes the help.
const char REPLAY_USAGE[] = "replay [--module PATH] [--check | --update] SCRIPT...";
const char REPLAY_SUMMARY[] =
    "replays an event script; --check compares with SCRIPT's .out file, --update rewrites it";

std::string replay_options() {
  return "  --module PATH     the module that the scripts' `load` takes (default:\n"
         "                    $VANTRO_MODULE, else the one installed beside vantro-sim,\n"
         "                    else the one built with it)\n"
         "  --check           compare each script's whole output with SCRIPT.out beside\n"
         "                    it and print ok or FAIL with the first difference\n"
         "  --update          write each script's whole output to SCRIPT.out\n";
}

// What every command's input may be, for its --help and the manual page.
const char FORMATS[] =
    "BINARY is told by its content: an ELF file (ELF32 i386 or ELF64 x86-64,\n"
    "executable or shared object), a PE file (PE32 i386 or PE32+ x86-64, EXE or DLL;\n"
    "a PE32+ linked above 4 GiB is moved below it, see --base), or a fixture (text\n"
    "that describes a synthetic database).\n";

const char PLACES[] =
    "A PLACE is NAME, NAME+OFF, NAME-OFF or an address; numbers are hexadecimal\n"
    "(9fc60, 0x9fc60, memchr+16 is memchr+0x16), decimal with 0n (0n4096). A NAME\n"
    "is a function's name or alias, a mangled C++ name, a name without its\n"
    "@VERSION or parameters, a Windows name without its decoration\n"
    "(CoCreateInstance for _CoCreateInstance@20), or an import (its thunk).\n"
    "Of several functions of one name, NAME@ADDRESS is the one that starts at\n"
    "ADDRESS (thunk@0x1010), as is the address itself.\n";

const char EXIT_STATUS[] =
    "Exit status: 0 done, 1 failed, 2 the command line is wrong.\n";

// Looks at every argument, even one that stands as an option's value, and runs before any option
// is parsed. So --help wins over a command line that is otherwise wrong.
bool asks_for_help(const Args &args) {
  for (const std::string &a : args)
    if (a == "--help" || a == "-h")
      return true;
  return false;
}

void print_command_help(const char *usage, const char *summary, std::string (*options)()) {
  std::cout << "Usage: vantro-sim " << usage << "\n" << summary << ".\n";
  if (options != nullptr)
    std::cout << "\nOptions:\n" << options() << "\n";
  // The grammar of what the usage line takes, and nothing it does not.
  const std::string line = usage;
  // A replay script's steps take places too.
  if (line.find("PLACE") != std::string::npos || line.find("SCRIPT") != std::string::npos)
    std::cout << PLACES;
  if (line.find("BINARY") != std::string::npos)
    std::cout << FORMATS;
  std::cout << EXIT_STATUS;
}

int replay_command(const Args &given, const ElfLoader &elf_loader) {
  // A copy, because taking the options erases them; after the three calls below only scripts and
  // unknown options remain.
  Args args = given;
  std::string module, error;
  take_option(args, "--module", module, error);
  const bool check = take_flag(args, "--check", error);
  const bool update = take_flag(args, "--update", error);
  if (error.empty() && check && update)
    error = "--check and --update exclude each other";
  // A lone "-" is no option here and goes on as a script's name, as the length test lets it
  // through.
  for (const std::string &a : args)
    if (error.empty() && a.size() > 1 && a[0] == '-')
      error = "unknown option " + a;
  if (error.empty() && args.empty())
    error = "no script";
  if (!error.empty())
    return usage_error("replay", error);
  // Taken before the first script runs, so that the closing report counts what the scripts left
  // behind and not what the heap held already.
  const HeapReport baseline = host_heap().report();
  ReplayOptions options;
  options.module_path = module_path(module);
  options.elf_loader = elf_loader;
  int status = 0;
  // A failing script does not stop the ones after it. Status starts at 0 and no later success
  // resets it, so one failure is enough to make the whole run fail; without --check or --update
  // the last nonzero status is the one returned.
  for (const std::string &script : args) {
    if (!check && !update) {
      std::ostringstream errors;
      const int s = replay_script(script, options, std::cout, errors);
      // Flushed before the messages go to stderr, so that they follow the script's output when
      // both streams end in the same terminal or file.
      std::cout.flush();
      // The script's own messages are its golden file's lines; on stderr they
      // carry the tool's name as every other error does.
      std::istringstream lines(errors.str());
      for (std::string line; std::getline(lines, line);)
        std::cerr << "vantro-sim: " << line << "\n";
      if (s != 0)
        status = s;
      continue;
    }
    const std::string got = captured_replay(script, options);
    const std::string golden = golden_path(script);
    if (update) {
      OutputFile file(golden);
      file.stream() << got;
      std::string error;
      // The write counts as done only when close succeeds; until then "wrote" is not printed.
      if (!file.close(error)) {
        std::cout.flush();
        std::cerr << "vantro-sim: " << error << "\n";
        status = 1;
      } else {
        std::cout << "wrote " << golden << "\n";
      }
      continue;
    }
    bool ok = false;
    const std::string want = read_file(golden, ok);
    if (!ok) {
      std::cout << "FAIL " << script << ": no " << golden << " (make it with --update)\n";
      status = 1;
    } else if (want != got) {
      std::cout << "FAIL " << script << "\n";
      print_difference(want, got, std::cout);
      status = 1;
    } else {
      std::cout << "ok " << script << "\n";
    }
  }
  // A failure is its one line; a replay that went through ends in the report.
  if (status == 0)
    status = report_heap(HostSession::heap_text(HostSession::leftover_since(baseline)));
  return status;
}

void print_help(const FrontEnd &front_end, std::ostream &out) {
  // The shape that help2man reads: the manual page is made from this text.
  out << "Usage: vantro-sim [COMMAND [ARGUMENT]...]\n"
         "A substitute Vantro host that loads the colorize_loops module.\n\n"
         "Commands:\n";
  // Each optional part of the front end decides whether its text appears: a null no_argument or
  // set_threads leaves out the lines about it, so the help offers nothing that dispatch would
  // refuse.
  if (front_end.no_argument != nullptr)
    out << "  vantro-sim\n      the main job: the bundled example's loops, painted\n";
  for (const Subcommand &c : front_end.subcommands)
    out << "  vantro-sim " << c.usage << "\n      " << c.summary << "\n";
  out << "  vantro-sim " << REPLAY_USAGE << "\n      " << REPLAY_SUMMARY
      << "\n"
         "  vantro-sim COMMAND --help\n"
         "      prints the command's usage, options and (view) keys\n"
         "  vantro-sim --help\n"
         "      prints this text\n"
         "  vantro-sim --version\n"
         "      prints the version\n\n"
         "The module: --module PATH, else $VANTRO_MODULE, else";
  if (FINDS_INSTALLED)
    out << "\nPREFIX/" << INSTALLED_MODULE << " for a vantro-sim in PREFIX/bin,\nelse";
  out << " the module built with vantro-sim.\n";
  if (front_end.set_threads != nullptr)
    out << "Threads: --threads N before or after any command (1 to 1024), else\n"
           "$VANTRO_THREADS, else one per CPU this process may run on (taskset, a\n"
           "container's CPU set).\n";
  if (FINDS_INSTALLED && front_end.no_argument != nullptr)
    out << "The bundled example: PREFIX/" << INSTALLED_EXAMPLE
        << " for a vantro-sim in\nPREFIX/bin, else the one built with vantro-sim.\n";
  // Each command's options under its own heading (a manual page section).
  for (const Subcommand &c : front_end.subcommands)
    if (c.options != nullptr)
      out << "\nOptions of " << c.name << ":\n" << c.options();
  out << "\nOptions of replay:\n" << replay_options();
  out << "\nFormats and places:\n" << FORMATS << PLACES << "\n" << EXIT_STATUS;
}

}  // namespace

std::string module_path(const std::string &from_command_line) {
  if (!from_command_line.empty())
    return from_command_line;
  // A variable that is set but empty counts as unset, just as an empty --module value falls
  // through to here.
  if (const char *env = std::getenv("VANTRO_MODULE"))
    if (*env != '\0')
      return env;
  return installed_or_built(INSTALLED_MODULE, VANTRO_DEFAULT_MODULE);
}

std::string bundled_example() {
  return installed_or_built(INSTALLED_EXAMPLE, VANTRO_BUILT_EXAMPLE);
}

std::string bundled_windows_example() {
  return installed_or_built(INSTALLED_WINDOWS_EXAMPLE, VANTRO_BUILT_EXAMPLE ".exe");
}

std::string bundled_aarch64_example() {
  return installed_or_built(INSTALLED_AARCH64_EXAMPLE, VANTRO_BUILT_EXAMPLE "-aarch64");
}

namespace {

bool is_option(const std::string &arg, const std::string &name) {
  // Comparing one character beyond the name takes in the "=": --threads=4 matches --threads, while
  // --threadsafe does not. An argument shorter than the name simply compares unequal.
  return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
}

// Call it after the first occurrence has been removed: whatever still matches is then a repeat.
void say_repeated(const Args &args, const std::string &name, std::string &error) {
  for (const std::string &a : args)
    if (error.empty() && is_option(a, name))
      error = name + " is given twice (once is enough)";
}

// Takes the first "--NAME VALUE" or "--NAME=VALUE".
bool take_first(Args &args, const std::string &name, std::string &value, std::string &error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 >= args.size()) {
        if (error.empty())
          error = name + " needs a value";
        // The name is removed even without its value, so that a later check for unknown options
        // does not meet it. The caller sees false here as for an absent option; only error tells
        // them apart.
        args.erase(args.begin() + static_cast<long>(i));
        return false;
      }
      // The next argument is the value whatever it looks like: in --module --check, "--check"
      // becomes the path and is no longer a flag.
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (args[i].compare(0, name.size() + 1, name + "=") == 0) {
      value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

}  // namespace

// True means that a value was stored, not that all is well: a repeated option also answers true,
// with error set. Callers have to look at error too.
bool take_option(Args &args, const std::string &name, std::string &value, std::string &error) {
  const bool taken = take_first(args, name, value, error);
  if (taken)
    say_repeated(args, name, error);
  return taken;
}

std::vector<std::string> take_each_option(Args &args, const std::string &name, std::string &error) {
  std::vector<std::string> values;
  // Ends because each successful take shortens args. Searching from the front each time keeps the
  // values in the order given; a last name without a value sets error and stops the loop.
  for (std::string value; take_first(args, name, value, error);)
    values.push_back(value);
  return values;
}

// Matches the whole word only, so "--check=1" is left in args, where the caller's check for
// unknown options finds it.
bool take_flag(Args &args, const std::string &name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

bool take_flag(Args &args, const std::string &name, std::string &error) {
  const bool taken = take_flag(args, name);
  if (taken && std::find(args.begin(), args.end(), name) != args.end() && error.empty())
    error = name + " is given twice (once is enough)";
  return taken;
}

bool take_base(Args &args, std::optional<uint32_t> &base, std::string &error) {
  std::string text;
  // False covers both an absent --base and a value that does not parse; error is set in the second
  // case, and base keeps its former value in both.
  if (!take_option(args, "--base", text, error))
    return false;
  if (const std::optional<uint32_t> value = parse_place_number(text)) {
    base = value;
    return true;
  }
  if (error.empty())
    error = "--base takes an address below 4 GiB (hexadecimal, a multiple of 0x10000), not '" +
            text + "'";
  return false;
}

int usage_error(const std::string &command, const std::string &error) {
  std::cout.flush();
  std::cerr << "vantro-sim: " << command << ": " << error << " (vantro-sim " << command
            << " --help)\n";
  return 2;
}

bool output_failed(std::string &error) {
  std::cout.flush();
  // Cleared so that a reason found afterwards comes from this flush, and saved right after it
  // because later library calls may change errno.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_reason = errno;
  // Three places can hold a failure: this flush, an earlier write that marked stdout, and the
  // state of std::cout. All three must be clear for the output to count as written.
  if (flushed && !std::ferror(stdout) && std::cout.good())
    return false;
  // The write that failed knew why; a flush after it usually does not.
  auto *kept = dynamic_cast<ReasonKeepingBuffer *>(std::cout.rdbuf());
  std::string reason = kept ? kept->failure() : "";
  if (reason.empty())
    reason = failure_reason(flush_reason);
  error = "standard output: " + reason;
  // Reported once: a later check sees only what fails after this one.
  std::clearerr(stdout);
  // Without clearing, std::cout would refuse all further output and the next check would report
  // the same failure again.
  std::cout.clear();
  if (kept)
    kept->forget_failure();
  return true;
}

int report_heap(const std::string &sentence) {
  std::string error;
  // This check uses up the failure, so a second one would find nothing. The 1 returned here is
  // what carries it on, and the caller has to pass it along as its status.
  if (output_failed(error)) {
    std::cerr << "vantro-sim: " << error << "\n";
    return 1;
  }
  std::cerr << sentence << "\n";
  return 0;
}

void expect_one_binary(const Args &args, std::string &error) {
  for (const std::string &a : args)
    if (error.empty() && a.size() > 1 && a[0] == '-')
      error = "unknown option " + a;
  if (error.empty() && args.size() != 1)
    error = args.empty() ? "no BINARY given" : "one BINARY only";
}

namespace {

// Takes --threads N from anywhere on the command line; false with the one
// line said when its value is wrong.
bool take_threads(Args &args, const FrontEnd &front_end) {
  // The option stays in args when the front end has no threads, and is then treated like any other
  // word there.
  if (front_end.set_threads == nullptr)
    return true;
  std::string count, error;
  // set_threads is called only with a value given exactly once; a missing or repeated value has
  // set error by then.
  if (take_option(args, "--threads", count, error) && error.empty() &&
      !front_end.set_threads(count.c_str()))
    error = "takes a count of threads from 1 to 1024, not '" + count + "'";
  if (error.empty())
    return true;
  // The option helpers begin their errors with the name, which the line below prints as well:
  // "--threads needs a value" is cut to "needs a value" and printed as "--threads: needs a value".
  const std::string name = "--threads ";
  if (error.compare(0, name.size(), name) == 0)
    error.erase(0, name.size());
  std::cout.flush();
  std::cerr << "vantro-sim: --threads: " << error << "\n";
  return false;
}

int dispatch(int argc, char **argv, const FrontEnd &front_end) {
  Args args(argv + 1, argv + argc);
  // Comes before the command is read, because the option may stand in front of it: --threads 4
  // show x becomes show x. With nothing else given, args is empty and the main job runs.
  if (!take_threads(args, front_end))
    return 2;
  if (args.empty()) {
    if (front_end.no_argument != nullptr)
      return front_end.no_argument();
    print_help(front_end, std::cout);
    return 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    print_help(front_end, std::cout);
    return 0;
  }
  if (command == "--version") {
    std::cout << "vantro-sim " << VANTRO_VERSION << "\n";
    return 0;
  }
  // Tested before the front end's list, so a subcommand there named replay would not be reached.
  if (command == "replay") {
    if (asks_for_help(args)) {
      print_command_help(REPLAY_USAGE, REPLAY_SUMMARY, replay_options);
      return 0;
    }
    return replay_command(args, front_end.elf_loader);
  }
  for (const Subcommand &c : front_end.subcommands)
    if (command == c.name) {
      if (asks_for_help(args)) {
        print_command_help(c.usage, c.summary, c.options);
        return 0;
      }
      return c.run(args);
    }
  std::cerr << "vantro-sim: unknown command '" << command << "' (try vantro-sim --help)\n";
  return 2;
}

}  // namespace

int run_cli(int argc, char **argv, const FrontEnd &front_end) {
  // Declared outside the try so that it lives through both the command and the output check at the
  // end.
  const KeptReasonsOnStandardOutput kept_reasons;
  int status = 0;
  try {
    status = dispatch(argc, argv, front_end);
  } catch (const std::bad_alloc &) {
    // Whatever the command had written stays; the reason goes on one line,
    // written without allocating.
    std::fflush(stdout);
    std::fputs("vantro-sim: ", stderr);
    // Names at most the first two arguments, straight from argv: show a.out --json gives "show
    // a.out: ", a single argument gives "show: ", and none leaves only the tool's name.
    for (int i = 1; i < argc && i < 3; ++i) {
      std::fputs(argv[i], stderr);
      std::fputs(i + 1 < argc && i < 2 ? " " : ": ", stderr);
    }
    std::fputs("out of memory (an allocation failed)\n", stderr);
    return 1;
  }
  // A full disk or a closed pipe is no success, whatever the command printed.
  std::string error;
  // A command that failed already keeps its own status, so a usage error stays 2; a success turns
  // into 1.
  if (output_failed(error)) {
    std::cerr << "vantro-sim: " << error << "\n";
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace sim::app
