// vantro-sim view, and the decoder that the viewer and the HTML page share.
#include <iostream>

#include "commands.hpp"
#include "terminal_view.hpp"
#include "x86_flow.hpp"

namespace sim::app {

sim::view::Decoder view_decoder(const Program &program) {
  const Image *elf = program.elf();
  if (elf == nullptr)
    return nullptr;  // a fixture has no bytes: items show their class and size
  return [elf, &program](ea_t ea) -> std::optional<sim::view::Decoded> {
    std::optional<Instruction> insn = decode_at(*elf, ea);
    if (!insn)
      return std::nullopt;
    return sim::view::Decoded{insn->length, insn->text, program.xrefs()->text(*elf, ea)};
  };
}

int view_command(const Args &given) {
  Args args = given;
  std::string error, module;
  take_option(args, "--module", module, error);
  expect_one_binary(args, error);
  if (!error.empty())
    return fail("view: " + error + " (vantro-sim --help)");

  std::unique_ptr<Program> program = Program::open(args[0], error);
  if (!program)
    return fail(error);
  sim::view::ViewOptions options;
  options.module_path = module_path(module);
  options.decoder = view_decoder(*program);
  if (const Function *fn = program->default_function())
    options.start = fn->start;
  return sim::view::run_view(program->db(), options, std::cout, std::cerr);
}

}  // namespace sim::app
