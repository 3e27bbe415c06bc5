// vantro-sim view, and the decoder that the viewer and the HTML page share.
#include <iostream>

#include "commands.hpp"
#include "kernel.hpp"
#include "terminal_view.hpp"
#include "instruction_set.hpp"

namespace sim::app {

sim::view::Decoder view_decoder(const Program &program, bool wait_for_xrefs) {
  const Image *elf = program.elf();
  if (elf == nullptr)
    return nullptr;  // a fixture has no bytes: items show their class and size
  return [elf, &program, wait_for_xrefs](ea_t ea) -> std::optional<sim::view::Decoded> {
    std::optional<Instruction> insn = decode_at(*elf, ea);
    if (!insn)
      return std::nullopt;
    std::string xrefs =
        wait_for_xrefs || program.xrefs_ready() ? program.xrefs()->text(*elf, ea) : std::string();
    return sim::view::Decoded{insn->length, std::move(insn->text), std::move(xrefs),
                              std::move(insn->names)};
  };
}

unsigned pointer_size(const Program &program) {
  return program.elf() != nullptr && program.elf()->bitness == 64 ? 8 : 4;
}

int view_command(const Args &given) {
  Args args = given;
  std::string error, module, cursor;
  const bool at_cursor = take_option(args, "--cursor", cursor, error);
  take_option(args, "--module", module, error);
  std::optional<uint32_t> base;
  take_base(args, base, error);
  expect_one_binary(args, error);
  if (!error.empty())
    return usage_error("view", error);

  std::unique_ptr<Program> program = open_program(args[0], base, error);
  if (!program)
    return fail(error);
  sim::view::ViewOptions options;
  options.module_path = module_path(module);
  options.decoder = view_decoder(*program, false);
  options.references_ready = [&program] { return program->xrefs_ready(); };
  options.pointer_size = pointer_size(*program);
  options.instructions = program->instructions();
  if (program->elf())
    options.function_source = [&program](ea_t start) { return program->function_source(start); };
  if (at_cursor) {
    const std::optional<ea_t> ea = program->resolve(cursor, error);
    if (!ea)
      return fail(args[0] + ": " + error);
    options.start = *ea;
    if (program->db().find_function(*ea) == nullptr)
      options.start_note = hex(*ea) + " is " + program->no_function_text(*ea);
  } else if (const Function *fn = program->default_function()) {
    options.start = fn->start;
  }
  // The first screen needs no reference: it is drawn while they are found.
  program->build_xrefs_behind();
  // The full screen hides what stderr said before it: the move shows there too.
  if (options.start_note.empty())
    options.start_note = program->rebase_note();
  const Program &places = *program;
  options.resolve = [&places](const std::string &typed, std::string &why) {
    return places.resolve(typed, why);
  };
  if (program->elf() != nullptr)
    options.references = [&places](ea_t ea) {
      std::vector<sim::view::Reference> refs;
      const CrossReferences *xrefs = places.xrefs();
      if (xrefs == nullptr)
        return refs;
      for (const Xref &x : xrefs->to(ea))
        refs.push_back({x.from, x.kind == Xref::Kind::call   ? "call"
                                : x.kind == Xref::Kind::jump ? "jump"
                                                             : "read"});
      return refs;
    };
  return sim::view::run_view(program->db(), options, std::cout, std::cerr);
}

}  // namespace sim::app
