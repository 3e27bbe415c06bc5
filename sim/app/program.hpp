// The binary a user names: an ELF or PE file or a fixture, loaded into a database,
// with the names and instruction texts that listings need.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database.hpp"
#include "elf_image.hpp"
#include "operations.hpp"
#include "places.hpp"
#include "xrefs.hpp"

namespace sim::app {

class Program {
 public:
  // Null with a one-line error "PATH: reason".
  static std::unique_ptr<Program> open(const std::string &path, std::string &error);

  Database &db() { return db_; }
  const Database &db() const { return db_; }
  const std::string &path() const { return path_; }
  // "ELF x86-64", "ELF i386", "ELF AArch64", "PE32+ x86-64", "PE32 i386" or "fixture".
  std::string kind() const;
  // The ELF or PE image, or null for a fixture.
  const Image *elf() const { return elf_.get(); }

  // A place (places.hpp) to an address in the image; nothing with error
  // "unknown symbol 'NAME'", "'f' is ambiguous: ..." or "0x... is outside the
  // image".
  std::optional<ea_t> resolve(const std::string &where, std::string &error) const;
  // The names that places may use: every function's name and aliases, made
  // on first use.
  const PlaceNames &place_names() const;
  // The instruction's text at a code head, empty where nothing decodes (or a
  // fixture, which has no bytes to decode).
  std::string instruction_text(ea_t ea) const;
  // The function to show when no cursor is given: main (or _main), else the
  // first one.
  const Function *default_function() const;

  // What the loop analyses ask of the image's instructions; null for a
  // fixture. Made with the program.
  const analysis::InstructionFacts *instructions() const { return instructions_.get(); }

  // Who calls, jumps to or reads each address of the image, built on first
  // use (CrossReferences::build); null for a fixture.
  const CrossReferences *xrefs() const;

 private:
  std::string path_;
  Database db_;
  std::shared_ptr<const Image> elf_;
  std::unique_ptr<const analysis::InstructionFacts> instructions_;
  mutable std::unique_ptr<PlaceNames> place_names_;
  mutable std::once_flag xrefs_built_;
  mutable std::unique_ptr<const CrossReferences> xrefs_;
};

}  // namespace sim::app
