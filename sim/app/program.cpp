#include "program.hpp"

#include "elf_database.hpp"
#include "instruction_set.hpp"
#include "image_file.hpp"
#include "kernel.hpp"
#include "words.hpp"

namespace sim::app {

std::unique_ptr<Program> Program::open(const std::string &path, std::string &error) {
  auto program = std::unique_ptr<Program>(new Program());
  program->path_ = path;
  Program *p = program.get();
  // The image loader keeps the program for listings besides filling the database.
  const ElfLoader loader = [p](const std::string &file, Database &db, std::string &why) {
    std::shared_ptr<const Image> elf = open_image(file, why);
    if (!elf || !fill_database(elf, db, why))
      return false;
    p->elf_ = elf;
    p->instructions_ = instruction_set_of(*elf).loop_operations(*elf);
    return true;
  };
  if (!load_image(path, path, program->db_, loader, error))
    return nullptr;
  return program;
}

std::string Program::kind() const {
  if (!elf_)
    return "fixture";
  if (elf_->format == "PE")
    return elf_->bitness == 64 ? "PE32+ x86-64" : "PE32 i386";
  if (elf_->machine == Machine::aarch64)
    return "ELF AArch64";
  return elf_->bitness == 64 ? "ELF x86-64" : "ELF i386";
}

const PlaceNames &Program::place_names() const {
  if (!place_names_) {
    place_names_ = std::make_unique<PlaceNames>(db_);
    if (elf_)
      for (const ImageFunction &f : elf_->functions)
        for (const std::string &alias : f.aliases)
          place_names_->add(alias, f.start);
  }
  return *place_names_;
}

std::optional<ea_t> Program::resolve(const std::string &where, std::string &error) const {
  const std::optional<ea_t> ea = place_names().resolve(where, error);
  if (!ea)
    return std::nullopt;
  if (!db_.is_mapped(*ea)) {
    error = hex(*ea) + " is outside the image";
    return std::nullopt;
  }
  return ea;
}

std::string Program::instruction_text(ea_t ea) const {
  if (!elf_)
    return "";
  const std::optional<Instruction> i = decode_at(*elf_, ea);
  return i ? i->text : "";
}

const CrossReferences *Program::xrefs() const {
  if (!elf_)
    return nullptr;
  std::call_once(xrefs_built_,
                 [this] { xrefs_ = std::make_unique<CrossReferences>(CrossReferences::build(*elf_)); });
  return xrefs_.get();
}

const Function *Program::default_function() const {
  // "_main" is main's name in an i386 PE image.
  for (const char *name : {"main", "_main"})
    if (const Function *fn = db_.function_named(name))
      return fn;
  const Function *first = nullptr;
  for (const Function &fn : db_.functions())
    if (first == nullptr || fn.start < first->start)
      first = &fn;
  return first;
}

}  // namespace sim::app
