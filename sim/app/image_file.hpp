// Loads the file a user names as a program image: an ELF or PE file through
// the loader the front end offers (Linux builds only), a fixture as text.
// Portable: no POSIX-only calls.
#pragma once

#include <functional>
#include <string>

#include "database.hpp"

namespace sim::app {

// Fills db from the ELF or PE file at path; false with a one-line error.
using ElfLoader = std::function<bool(const std::string &path, Database &db, std::string &error)>;

// foreign: none of the others (binary data, or text that is no fixture).
// unreadable: a regular file that cannot be opened (permission, most often).
enum class FileKind { missing, unreadable, not_regular, empty, elf, pe, text, foreign };

// What the file's content says: the ELF magic; "MZ" with an e_lfanew that
// points at "PE\0\0" inside the file; or printable text (UTF-8, tabs, line
// ends) whose first directive is a fixture's.
FileKind file_kind(const std::string &path);

// Why the file at path cannot be opened for reading: "permission denied",
// "no such file", or "cannot be read (REASON)".
std::string unreadable_reason(const std::string &path);

// Fills the empty db from the file at path; messages name the file `shown`.
// Errors: "SHOWN: no such file", "SHOWN: permission denied", "SHOWN: empty file", "SHOWN: not an ELF or PE
// image, nor a fixture", the image loader's own or the fixture's
// "SHOWN:LINE: reason".
bool load_image(const std::string &path, const std::string &shown, Database &db,
                const ElfLoader &elf_loader, std::string &error);

}  // namespace sim::app
