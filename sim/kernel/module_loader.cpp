/*
 * Opens a plugin library through the platform's loader, LoadLibrary on Windows and dlopen
 * elsewhere, and hands it out only once its descriptor is found and its interface version matches.
 * The load goes from file checks to opening, descriptor lookup and version check, and a failure
 * after opening closes the library again before null is returned. On success the LoadedModule owns
 * the handle until unload() or the destructor gives it back.
 */
#include "module_loader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sim {

namespace {

#if defined(_WIN32)
void *open_library(const std::string &path, std::string &why) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    why = code == ERROR_BAD_EXE_FORMAT
              ? "not a loadable module (not a 32-bit Windows DLL: LoadLibrary error 193)"
              : "not a loadable module (LoadLibrary error " + std::to_string(code) + ")";
  }
  return reinterpret_cast<void *>(handle);
}
// The descriptor is the module's only export: ordinal 1, without a name.
const plugin_t *find_descriptor(void *handle) {
  return reinterpret_cast<const plugin_t *>(
      GetProcAddress(reinterpret_cast<HMODULE>(handle), MAKEINTRESOURCEA(1)));
}
void close_library(void *handle) { FreeLibrary(reinterpret_cast<HMODULE>(handle)); }
bool still_loaded(const std::string &path) { return GetModuleHandleA(path.c_str()) != nullptr; }
#else
void *open_library(const std::string &path, std::string &why) {
  // RTLD_NOW makes an unresolved symbol fail here, with a reason to report, rather than at a later
  // call into the module.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *reason = dlerror();
    why = std::string("not a loadable module (") + (reason ? reason : "unknown reason") + ")";
  }
  return handle;
}
const plugin_t *find_descriptor(void *handle) {
  return static_cast<const plugin_t *>(dlsym(handle, "plugin_descriptor"));
}
void close_library(void *handle) { dlclose(handle); }
bool still_loaded(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return false;
  // RTLD_NOLOAD maps nothing new, but a hit still adds a reference; without this close the probe
  // itself would keep the library mapped.
  dlclose(handle);
  return true;
}
#endif

}  // namespace

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string &path, std::string &error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    error = path + (errno == EACCES ? ": permission denied" : ": no such file");
    return nullptr;
  }
  // The loader's own words for an unreadable file bury the reason in its text.
  if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
  } else if (errno == EACCES) {
    error = path + ": permission denied";
    return nullptr;
  }
  std::string why;
  void *handle = open_library(path, why);
  if (handle == nullptr) {
    error = path + ": " + why;
    return nullptr;
  }
  const plugin_t *descriptor = find_descriptor(handle);
  if (descriptor == nullptr) {
    close_library(handle);
    error = path + ": no plugin_descriptor (not a module for this host)";
    return nullptr;
  }
  if (descriptor->interface_version != PLUGIN_INTERFACE_VERSION) {
    // Copied before the close because the descriptor lies in the module's own memory, which may be
    // unmapped afterwards.
    const int version = descriptor->interface_version;
    close_library(handle);
    error = path + ": interface version " + std::to_string(version) + ", this host speaks " +
            std::to_string(PLUGIN_INTERFACE_VERSION);
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(new LoadedModule(path, handle, descriptor));
}

bool LoadedModule::unload() {
  // The destructor also comes here after an explicit unload; the null handle keeps the library
  // from being closed twice.
  if (handle_ == nullptr)
    return true;
  close_library(handle_);
  handle_ = nullptr;
  // From here on descriptor() must not be called, as it dereferences this pointer.
  descriptor_ = nullptr;
  return !still_loaded(path_);
}

LoadedModule::~LoadedModule() { unload(); }

}  // namespace sim
