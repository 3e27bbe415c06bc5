// The command line of vantro-sim: subcommands, --help, the module's path.
// Portable: the replay subcommand is built everywhere; a front end adds the
// subcommands its platform supports (show and loops on Linux).
#pragma once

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
  const char *details = nullptr;  // more for its --help: lines that end in a newline
};

struct FrontEnd {
  std::vector<Subcommand> subcommands;  // besides replay
  int (*no_argument)() = nullptr;       // what `vantro-sim` alone does; null: the help
  ElfLoader elf_loader;                 // for replay's `image` step
};

// Runs the command line; answers the exit status.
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
// there. A missing value sets error.
bool take_option(Args &args, const std::string &name, std::string &value, std::string &error);
bool take_flag(Args &args, const std::string &name);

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
