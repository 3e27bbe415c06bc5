// The command line of vantro-sim: subcommands, --help, the module's path.
// Portable: the replay subcommand is built everywhere; a front end adds the
// subcommands its platform supports (show and loops on Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replay.hpp"

namespace sim::app {

using Args = std::vector<std::string>;

struct Subcommand {
  const char *name;
  const char *usage;             // one line: "show BINARY [--cursor ...]"
  const char *summary;           // one line: what it does
  int (*run)(const Args &args);  // args after the subcommand's name
  // Every option, a line or more each ("  --json   ..."), and whatever else
  // its --help teaches (the viewer's keys); null: the usage line says all.
  std::string (*options)() = nullptr;
};

struct FrontEnd {
  std::vector<Subcommand> subcommands;  // besides replay
  int (*no_argument)() = nullptr;       // what `vantro-sim` alone does; null: the help
  ElfLoader elf_loader;                 // for replay's `image` step
  // Takes --threads N's value for every thread of the run (false: not a
  // count from 1 to 1024); null: the front end runs no threads of its own,
  // and --threads is no option.
  bool (*set_threads)(const char *count) = nullptr;
};

// Runs the command line; answers the exit status. An allocation that fails
// anywhere in a command ends it with one line on stderr ("vantro-sim: COMMAND
// BINARY: out of memory ...") and status 1.
int run_cli(int argc, char **argv, const FrontEnd &front_end);

// --module PATH, else the environment's VANTRO_MODULE, else the module
// installed beside this host (PREFIX/lib/colorize_loops/plugins/ for
// PREFIX/bin/), else the module built with this host.
std::string module_path(const std::string &from_command_line);

// The example that vantro-sim alone shows: the one installed beside this host,
// else the one built with it.
std::string bundled_example();
// The same example built by MinGW as a PE32 image, found the same way.
std::string bundled_windows_example();
// The same example built for AArch64 by Debian's cross gcc, found the same way.
std::string bundled_aarch64_example();

// Removes "--NAME VALUE" (or "--NAME=VALUE") from args; answers whether it was
// there. A missing value sets error "--NAME needs a value", a second one
// "--NAME is given twice (once is enough)" (unless error is set already).
bool take_option(Args &args, const std::string &name, std::string &value, std::string &error);
// The same for an option that may be given several times: every value, in order.
std::vector<std::string> take_each_option(Args &args, const std::string &name, std::string &error);
// Removes the flag --NAME; answers whether it was there. The second form sets
// error when it is there twice, as take_option does.
bool take_flag(Args &args, const std::string &name);
bool take_flag(Args &args, const std::string &name, std::string &error);
// --base ADDRESS (a place's NUMBER, places.hpp) into base; a value that is
// no 32-bit number sets error.
bool take_base(Args &args, std::optional<uint32_t> &base, std::string &error);

// After the options are taken: what is left must be one BINARY and no option.
// Sets error (unless it is set already) when it is not.
void expect_one_binary(const Args &args, std::string &error);

// A command line of the wrong shape: "vantro-sim: COMMAND: error (vantro-sim
// COMMAND --help)" on stderr; answers 2, the exit status of every usage error.
// A failure while working answers 1.
int usage_error(const std::string &command, const std::string &error);

// Every command's last word on the module's heap (HostSession::stop's
// sentence), on stderr so that stdout stays the command's output; answers the
// command's exit status: 0, or 1 when standard output could not be written
// (a full disk), which is then the one line said instead.
int report_heap(const std::string &sentence);

// Whether writing standard output failed since the last check, with error
// "standard output: REASON"; the output is flushed first.
bool output_failed(std::string &error);

}  // namespace sim::app
