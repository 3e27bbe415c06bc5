// What a worker process found in a run of functions, as bytes for a pipe and
// back: every field of each loop (its forest and what each loop of it does),
// so that the table the parent builds from them is the one a single session
// builds. Functions travel as their place in the run, which both sides hold.
#pragma once

#include <string>
#include <vector>

#include "host_session.hpp"
#include "loops_pass.hpp"

namespace sim::app {

struct Findings {
  std::vector<PaintedLoop> loops;  // in the run's order
  std::vector<Unresolved> unresolved;
  std::vector<Unresolved> into_instructions;
};

// The run is fns[0, count); every function that findings name is in it.
std::string encode_findings(Findings &findings, const Function *const *fns, size_t count);
// False when bytes are not what encode_findings makes of some findings of
// this run (cut short, a function outside it).
bool decode_findings(const std::string &bytes, const Function *const *fns, size_t count,
                     Findings &findings);

std::string encode_leftover(HostSession::Leftover &left);
bool decode_leftover(const std::string &bytes, HostSession::Leftover &left);

}  // namespace sim::app
