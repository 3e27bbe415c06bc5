/*
 * Streams a file through nettle's SHA-256 in pieces of up to 1 MiB, so memory use does not grow
 * with the file, and spells the digest in hex.
 */
#include "file_hash.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim::survey {

std::string file_sha256(const std::string &path, std::string &error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return "";
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal came before any byte was read, so trying again loses nothing.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = path + ": " + strerror(errno);
      close(fd);
      return "";
    }
    if (n == 0)
      break;
    sha256_update(&ctx, static_cast<size_t>(n), buffer.data());
  }
  close(fd);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    // High four bits first: 0x3f becomes "3f".
    text += HEX[b >> 4];
    text += HEX[b & 15];
  }
  return text;
}

}  // namespace sim::survey
