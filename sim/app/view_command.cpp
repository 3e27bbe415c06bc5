// vantro-sim view, and the decoder that the viewer and the HTML page share.
#include <algorithm>
#include <iostream>

#include "commands.hpp"
#include "kernel.hpp"
#include "terminal_view.hpp"
#include "instruction_set.hpp"

namespace sim::app {

sim::view::Decoder view_decoder(const Program &program, DecodedReferences references) {
  const Image *elf = program.elf();
  if (elf == nullptr)
    return nullptr;  // a fixture has no bytes: items show their class and size
  return [elf, &program, references](ea_t ea) -> std::optional<sim::view::Decoded> {
    std::optional<Instruction> insn = decode_at(*elf, ea);
    if (!insn)
      return std::nullopt;
    const bool wanted = references == DecodedReferences::waited_for ||
                        (references == DecodedReferences::when_ready && program.xrefs_ready());
    std::string xrefs = wanted ? program.xrefs()->text(*elf, ea) : std::string();
    return sim::view::Decoded{insn->length, std::move(insn->text), std::move(xrefs),
                              std::move(insn->names)};
  };
}

namespace {

// The function that the first of `places` that names one names among the
// symbols and exports an image was read with (as places name functions),
// with the extent they give; null when none names one: a place by address
// inside a function, a function without an extent, or a name that only
// discovery gives.
const ImageFunction *named_when_loaded(const Image &loaded, const std::vector<std::string> &places) {
  // Spelled as a symbol is, the common case, without making every place name.
  for (const std::string &place : places) {
    const ImageFunction *spelled = nullptr;
    size_t count = 0;
    for (const ImageFunction &f : loaded.functions) {
      bool same = f.name.str() == place;
      // A bare name is the start of its name: only those that start so are cut.
      for (const Name &alias : f.aliases)
        same = same || (alias.str().compare(0, place.size(), place) == 0 &&
                        bare_name(alias.str()) == place);
      if (same && count++ == 0)
        spelled = &f;
    }
    if (count == 1)
      return spelled->start < spelled->end ? spelled : nullptr;
  }
  for (const std::string &place : places) {
    // Among the names that may answer it: the first screen does not wait
    // for a table of every name.
    const PlaceFilter filter(place);
    PlaceNames names;
    for (const ImageFunction &f : loaded.functions) {
      if (filter.may_answer(f.name))
        names.add(f.name, f.start);
      for (const Name &alias : f.aliases)
        if (filter.may_answer(alias))
          names.add(alias, f.start);
    }
    std::string error;
    const std::optional<ea_t> start = names.resolve(place, error);
    if (!start)
      continue;
    const auto at = std::find_if(loaded.functions.begin(), loaded.functions.end(),
                                 [&](const ImageFunction &f) { return f.start == *start; });
    return at != loaded.functions.end() && at->start < at->end ? &*at : nullptr;
  }
  return nullptr;
}

// The cursor's function as the image's symbols show it before discovery:
// its bytes and decoded instructions under its name, on the first screen.
void draw_before_discovery(sim::view::ViewTerminal &terminal, const Image &loaded,
                           const ImageFunction &fn, unsigned pointer_size) {
  // A symbol's size is input: one past any function's is not shown early.
  constexpr uint32_t most_bytes = 16u << 20;
  const Segment *segment = loaded.segment_at(fn.start);
  if (segment == nullptr || !segment->executable || fn.end - segment->start > segment->stored ||
      fn.end - fn.start > most_bytes)
    return;
  Database db;
  db.add_segment(segment->name, fn.start, fn.end - fn.start,
                 segment->data + (fn.start - segment->start), fn.end - fn.start, nullptr, true);
  Function &shown = db.add_function(fn.start, fn.end, fn.name);
  // Its chart as far as its own flow tells, before any other function is known.
  const FunctionFlow flow = analyze_function(loaded, fn, true);
  for (const Instruction &i : flow.instructions)
    if (fn.contains(i.address))
      db.mark_item(i.address, std::min(i.address + i.length, fn.end), FF_CODE);
  std::vector<BlockSpec> &chart = shown.blocks.emplace();
  for (int b = 0; b < flow.own_block_count; ++b) {
    const FlowBlock &block = flow.blocks[static_cast<size_t>(b)];
    chart.push_back({block.start, block.end, {}});
    for (int s : block.successors)
      if (s >= 0 && s < flow.own_block_count)
        chart.back().successors.push_back(s);
  }
  sim::view::ViewOptions options;
  options.pointer_size = pointer_size;
  options.start = fn.start;
  options.decoder = [&loaded](ea_t ea) -> std::optional<sim::view::Decoded> {
    std::optional<Instruction> insn = decode_at(loaded, ea);
    if (!insn)
      return std::nullopt;
    return sim::view::Decoded{insn->length, std::move(insn->text), "", std::move(insn->names)};
  };
  terminal.draw_first_screen(db, options, "finding functions…");
}

}  // namespace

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

  // The cursor's function is on the screen while the image's functions are
  // found, when its symbol says where it is: a name, or main by default.
  auto terminal = std::make_unique<sim::view::ViewTerminal>();
  const LoadedImage loaded = [&](const Image &image) {
    const ImageFunction *fn = named_when_loaded(
        image, at_cursor ? std::vector<std::string>{cursor} : std::vector<std::string>{"main", "_main"});
    if (fn != nullptr)
      draw_before_discovery(*terminal, image, *fn, image.bitness == 64 ? 8 : 4);
  };
  PeLoadOptions load_options;
  load_options.base = base;
  std::unique_ptr<Program> program = Program::open(args[0], error, load_options, loaded);
  if (!program) {
    terminal.reset();
    return fail(error);
  }
  // The full screen hides what stderr says: the status line says it too.
  if (!terminal->open() && !program->rebase_note().empty())
    std::cerr << program->rebase_note() << "\n";
  sim::view::ViewOptions options;
  options.module_path = module_path(module);
  options.decoder = view_decoder(*program, DecodedReferences::when_ready);
  options.references_ready = [&program] { return program->xrefs_ready(); };
  options.pointer_size = pointer_size(*program);
  options.instructions = program->instructions();
  if (program->elf())
    options.function_source = [&program](ea_t start) { return program->function_source(start); };
  if (at_cursor) {
    const std::optional<ea_t> ea = program->resolve(cursor, error);
    if (!ea) {
      terminal.reset();
      return fail(args[0] + ": " + error);
    }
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
  return sim::view::run_view(program->db(), options, std::cout, std::cerr, terminal.get());
}

}  // namespace sim::app
