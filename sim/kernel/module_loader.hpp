// Loads a module as the host does and finds its descriptor.
#pragma once

#include <memory>
#include <string>

#include "vantro.hpp"

namespace sim {

class LoadedModule {
 public:
  // Null with the reason in error when the file is missing, is no loadable
  // library, lacks the descriptor or speaks another interface version.
  static std::unique_ptr<LoadedModule> load(const std::string &path, std::string &error);
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  const plugin_t &descriptor() const { return *descriptor_; }
  const std::string &path() const { return path_; }
  // Unloads now; answers false when the library stays mapped afterwards.
  bool unload();

 private:
  LoadedModule(std::string path, void *handle, const plugin_t *descriptor)
      : path_(std::move(path)), handle_(handle), descriptor_(descriptor) {}
  std::string path_;
  void *handle_;
  const plugin_t *descriptor_;
};

}  // namespace sim
