// Loads the file a user names as a program image: an ELF file through the
// loader the front end offers (Linux builds only), anything else as a fixture.
// Portable: no POSIX-only calls.
#pragma once

#include <functional>
#include <string>

#include "database.hpp"

namespace sim::app {

// Fills db from the ELF file at path; false with a one-line error.
using ElfLoader = std::function<bool(const std::string &path, Database &db, std::string &error)>;

enum class FileKind { missing, not_regular, empty, elf, text };

// What the first bytes of the file say.
FileKind file_kind(const std::string &path);

// Fills the empty db from the file at path; messages name the file `shown`.
// Errors: "SHOWN: no such file", "SHOWN: empty file", the ELF loader's own or
// the fixture's "SHOWN:LINE: reason".
bool load_image(const std::string &path, const std::string &shown, Database &db,
                const ElfLoader &elf_loader, std::string &error);

}  // namespace sim::app
