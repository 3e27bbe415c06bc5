// An ELF program as a database: its segments and functions, and an analyzer
// that decodes a function on first use.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "database.hpp"
#include "elf_image.hpp"
#include "image_file.hpp"
#include "x86_flow.hpp"

namespace sim::app {

// Marks a function's decoded instruction heads (FF_CODE on the first byte,
// FF_TAIL on the rest) and builds its charts with sim_loaders'
// analyze_function, without external blocks when the chart's flags have
// FC_NOEXT.
class ElfAnalyzer : public Analyzer {
 public:
  explicit ElfAnalyzer(std::shared_ptr<const Image> image);
  void mark(Database &db, const Function &fn) override;
  std::vector<BlockSpec> chart(const Database &db, const Function &fn,
                               uint32_t chart_flags) override;

 private:
  // The flow of the program's function that starts where fn does; the last one
  // asked for is kept.
  const FunctionFlow *flow_of(const Function &fn, bool no_external_blocks);

  std::shared_ptr<const Image> image_;
  std::map<uint32_t, size_t> index_by_start_;
  std::pair<size_t, bool> cached_key_{SIZE_MAX, false};
  FunctionFlow cached_;
};

// Fills the empty db: every segment (zero-filled past the file's bytes, at most
// 16 MiB of them), every function with its name, and the analyzer.
void fill_database(const std::shared_ptr<const Image> &image, Database &db);

// The ELF file at path; null with error "PATH: reason" for one the loader
// refuses.
std::shared_ptr<const Image> open_elf(const std::string &path, std::string &error);

// load_image's ELF loader: loads the file and fills the database.
ElfLoader elf_loader();

}  // namespace sim::app
