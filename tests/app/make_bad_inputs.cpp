// Writes the bad inputs of the command-line table next to each other:
//   make_bad_inputs GOOD_ELF OUTDIR
// empty.bin (no byte), truncated.elf (the good file's first 200 bytes) and
// riscv.elf (the good file, its e_machine changed to EM_RISCV).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_bad_inputs GOOD_ELF OUTDIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (good.size() < 400) {
    std::fprintf(stderr, "%s: too small to be the example\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  std::ofstream(dir + "/empty.bin", std::ios::binary);
  std::ofstream(dir + "/truncated.elf", std::ios::binary).write(good.data(), 200);
  std::vector<char> foreign = good;
  foreign[18] = static_cast<char>(243);  // e_machine, little-endian: EM_RISCV
  foreign[19] = 0;
  std::ofstream(dir + "/riscv.elf", std::ios::binary)
      .write(foreign.data(), static_cast<std::streamsize>(foreign.size()));
  return 0;
}
