/*
 * Every loader here ends in the FileBytes overload, which parses the buffer and then hands it to
 * the image, whose segments point into it.
 */
#include "elf_image.hpp"

#include <memory>

#include "elf_reader.hpp"

namespace sim {

Image load_elf_file(const std::string &name, std::shared_ptr<const FileBytes> file) {
  Image image = elf_reader(name, file->data(), file->size()).load();
  image.file = std::move(file);
  return image;
}

Image load_elf_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file) {
  return load_elf_file(name, std::make_shared<const FileBytes>(std::move(file)));
}

// Copies the bytes first, so the caller's buffer may go once this returns.
Image load_elf_bytes(const std::string &name, const uint8_t *data, size_t size) {
  return load_elf_file(name, std::make_shared<const std::vector<uint8_t>>(data, data + size));
}

Image load_elf(const std::string &path) { return load_elf_file(path, read_file_bytes(path)); }

}  // namespace sim
