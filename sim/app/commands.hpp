// The Linux subcommands of vantro-sim and what they share.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli.hpp"
#include "host_session.hpp"
#include "image_listing.hpp"
#include "loop_nest.hpp"
#include "program.hpp"

namespace sim::app {

int show_command(const Args &args);
int loops_command(const Args &args);
int view_command(const Args &args);
int functions_command(const Args &args);
// Which references to each address a decoder gives beside its text.
enum class DecodedReferences {
  waited_for,  // all: the first decode waits for Program::xrefs
  when_ready,  // none until Program::xrefs_ready, then all
  none,        // none: a listing whose label lines say who refers to a block
};
// Instruction text for the viewer, the HTML page and listings, with the
// names in it and the references that `references` asks for; null for a
// fixture. program must outlive it.
sim::view::Decoder view_decoder(const Program &program,
                                DecodedReferences references = DecodedReferences::waited_for);
// The size of a pointer in the program's data: 8 in a 64-bit image, else 4.
unsigned pointer_size(const Program &program);
// vantro-sim without arguments: the bundled example's loops.
int main_job();

enum class ColorMode { automatic, always, never };
bool parse_color_mode(const std::string &text, ColorMode &mode);
bool use_color(ColorMode mode);

// For each cursor: event 37 there, then the function's listing as painted now
// and the module's messages; as text or as one JSON array element each.
// after_move, when given, sees each cursor right after the module heard it.
void show_cursors(Program &program, HostSession &session, const std::vector<ea_t> &cursors,
                  bool color, bool json, std::ostream &out,
                  const std::function<void(ea_t)> &after_move = nullptr);

// "vantro-sim: " + message on stderr; answers 1.
int fail(const std::string &message);

// Program::open, a PE image at `base` when given; then the program's
// rebase_note, when it has one, as the first line on stderr (stdout stays the
// command's output). Null with error set.
std::unique_ptr<Program> open_program(const std::string &path, const std::optional<uint32_t> &base,
                                      std::string &error);

// The cursor when none is given: the start of default_function(); nothing
// with error "PATH: no function to show".
std::optional<ea_t> default_cursor(const Program &program, std::string &error);

std::string json_string(const std::string &text);

// Loops as a JSON array, each with its depth, the index of the loop around it
// in the same array (or -1), header, entries, exits and counts (README).
// A loop's traits as the fields of one JSON object, without braces: trip_count,
// induction, tags, calls, more_calls, indirect_call, walks, more_walks,
// flattening (README).
void write_traits_json(const analysis::LoopTraits &traits, std::ostream &out);

void write_loop_facts_json(const std::vector<sim::view::LoopFacts> &loops, std::ostream &out);

}  // namespace sim::app
