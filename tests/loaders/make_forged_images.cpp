// Writes the forged reproducers (see forged_images.hpp) into a directory:
//   make_forged_images OUTDIR
#include <cstdio>
#include <fstream>
#include <string>

#include "forged_images.hpp"

// Returns 2 for a wrong argument count and 1 at the first file that fails, leaving those written
// before it. OUTDIR must exist already, since std::ofstream creates no directories.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_forged_images OUTDIR\n");
    return 2;
  }
  for (const forged::reproducer &r : forged::reproducers()) {
    const forged::bytes_t bytes = r.make();
    const std::string path = std::string(argv[1]) + "/" + r.name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well, because that sets the stream's failbit and the write leaves
    // it set.
    if (!out) {
      std::fprintf(stderr, "make_forged_images: %s: cannot write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
