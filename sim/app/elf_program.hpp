// An ELF file as the application sees it, through sim_loaders: plain data
// only, so that only elf_program.cpp includes the loaders' headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::app {

struct ElfSegment {
  std::string name;
  uint32_t start = 0;
  uint32_t size = 0;  // bytes beyond `bytes` read as zero
  std::vector<uint8_t> bytes;
  bool executable = false;
};

struct ElfFunction {
  std::string name;
  std::vector<std::string> aliases;
  uint32_t start = 0;
  uint32_t end = 0;
};

struct ElfInstruction {
  uint32_t address = 0;
  uint32_t length = 0;
  std::string text;
};

struct ElfBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<int> successors;
};

struct ElfFlow {
  std::vector<ElfBlock> blocks;
  int own_block_count = 0;
  std::vector<ElfInstruction> instructions;  // every instruction of an own block, ascending
};

class ElfProgram {
 public:
  // Null with error "PATH: reason" for a file sim_loaders refuses.
  static std::unique_ptr<ElfProgram> load(const std::string &path, std::string &error);
  ~ElfProgram();
  ElfProgram(const ElfProgram &) = delete;
  ElfProgram &operator=(const ElfProgram &) = delete;

  int bitness() const;
  std::vector<ElfSegment> segments() const;
  const std::vector<ElfFunction> &functions() const { return functions_; }
  // The flow of functions()[index], as sim_loaders' analyze_function builds it.
  ElfFlow flow(size_t index, bool no_external_blocks) const;
  std::optional<ElfInstruction> decode(uint32_t ea) const;

 private:
  struct Impl;
  explicit ElfProgram(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<ElfFunction> functions_;
};

}  // namespace sim::app
