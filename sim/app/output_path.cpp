/*
 * Judges an existing target by its own write permission and a missing one by its parent directory.
 * The checks run from the target outwards, and the first obstacle found becomes the answer.
 */
#include "output_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sim::app {

namespace {

std::string reason_of(int error) {
  if (error == EACCES || error == EPERM)
    return "permission denied";
  if (error == EROFS)
    return "read-only file system";
  std::string text = std::strerror(error);
  // Lowers the first letter to match the fixed texts above: "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string unwritable_reason(const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status))
    return "is a directory";
  if (fs::exists(status))
    return ::access(path.c_str(), W_OK) == 0 ? "" : reason_of(errno);
  fs::path parent = fs::path(path).parent_path();
  // A bare "out.txt" has no parent part, so the current directory is checked.
  if (parent.empty())
    parent = ".";
  const fs::file_status folder = fs::status(parent, ec);
  if (!fs::exists(folder))
    return "no such directory " + parent.string();
  if (!fs::is_directory(folder))
    return parent.string() + " is no directory";
  // Creating a file takes writing and searching its directory.
  return ::access(parent.c_str(), W_OK | X_OK) == 0 ? "" : reason_of(errno);
}

}  // namespace sim::app
