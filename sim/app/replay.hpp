// Replays an event script against the real module: one output line per script
// step ("> move 0x1014") and per host call (the kernel's trace lines), then a
// heap report. The output holds no pointers and no paths, so that every build
// of the host prints the same bytes for the same script. See
// sim/app/README-part.md for the script format. Portable: no POSIX-only calls.
#pragma once

#include <iosfwd>
#include <string>

#include "image_file.hpp"

namespace sim::app {

struct ReplayOptions {
  std::string module_path;  // the module that `load` loads
  ElfLoader elf_loader;     // empty where ELF images are not supported
};

// Runs the script at script_path; trace to out, a script error or a failed load
// as one line "SCRIPT:LINE: reason" to err. Answers the exit status: 0, or 1
// after an error (the output up to the error stays written).
int replay_script(const std::string &script_path, const ReplayOptions &options, std::ostream &out,
                  std::ostream &err);

// The same over a script's text; `name` stands for the script in messages and
// `folder` is where relative image paths start.
int replay_text(const std::string &name, const std::string &text, const std::string &folder,
                const ReplayOptions &options, std::ostream &out, std::ostream &err);

// The expected-output file of a script: NAME.in -> NAME.out, else NAME + ".out".
std::string golden_path(const std::string &script_path);

}  // namespace sim::app
