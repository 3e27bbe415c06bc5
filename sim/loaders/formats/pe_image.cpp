/*
 * Leads every way of giving a PE file, by path, as raw bytes or as bytes already held, to one
 * pe_reader that lives for a single load.
 */
#include "pe_image.hpp"

#include <memory>

#include "pe_reader.hpp"

namespace sim {

Image load_pe_file(const std::string &name, std::shared_ptr<const FileBytes> file,
                   const PeLoadOptions &options) {
  return pe_reader(name, std::move(file), options).load();
}

Image load_pe_file(const std::string &name, std::shared_ptr<const std::vector<uint8_t>> file,
                   const PeLoadOptions &options) {
  return load_pe_file(name, std::make_shared<const FileBytes>(std::move(file)), options);
}

Image load_pe_bytes(const std::string &name, const uint8_t *data, size_t size,
                    const PeLoadOptions &options) {
  // Copies the bytes, so data need not outlive the call.
  return load_pe_file(name, std::make_shared<const std::vector<uint8_t>>(data, data + size), options);
}

Image load_pe(const std::string &path, const PeLoadOptions &options) {
  return load_pe_file(path, read_file_bytes(path), options);
}

}  // namespace sim
