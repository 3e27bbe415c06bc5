#include "image_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "fixture.hpp"

namespace sim::app {

FileKind file_kind(const std::string &path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::filesystem::exists(path, ec) ? FileKind::not_regular : FileKind::missing;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return FileKind::missing;
  char magic[4] = {0, 0, 0, 0};
  in.read(magic, sizeof magic);
  const std::streamsize got = in.gcount();
  if (got == 0)
    return FileKind::empty;
  if (got == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
    return FileKind::elf;
  return FileKind::text;
}

bool load_image(const std::string &path, const std::string &shown, Database &db,
                const ElfLoader &elf_loader, std::string &error) {
  switch (file_kind(path)) {
    case FileKind::missing:
      error = shown + ": no such file";
      return false;
    case FileKind::not_regular:
      error = shown + ": not a regular file";
      return false;
    case FileKind::empty:
      error = shown + ": empty file";
      return false;
    case FileKind::elf:
      if (!elf_loader) {
        error = shown + ": ELF images need the Linux build of vantro-sim";
        return false;
      }
      return elf_loader(path, db, error);
    case FileKind::text:
      break;
  }
  return load_fixture_file(path, shown, db, error);
}

}  // namespace sim::app
