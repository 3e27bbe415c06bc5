// An ELF or PE program as a database: its segments and functions, and an analyzer
// that decodes a function on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "database.hpp"
#include "elf_image.hpp"
#include "flow_prefetch.hpp"
#include "image_file.hpp"
#include "pe_image.hpp"
#include "instruction_set.hpp"
#include "worker_threads.hpp"

namespace sim::app {

// Marks a function's decoded instruction heads (FF_CODE on the first byte,
// FF_TAIL on the rest) and builds its charts with sim_loaders'
// analyze_function, without external blocks when the chart's flags have
// FC_NOEXT. A function is decoded once, with its external blocks; the chart
// without them is the same one with the external blocks and the successors
// that lead to them left out.
class ElfAnalyzer : public Analyzer {
 public:
  explicit ElfAnalyzer(std::shared_ptr<const Image> image);
  void mark(Database &db, const Function &fn) override;
  const std::vector<BlockSpec> *chart(const Database &db, const Function &fn,
                                      uint32_t chart_flags) override;
  // Decodes the planned functions ahead on several threads, and builds their
  // own charts and the reader's readings there.
  void plan(const std::vector<const Function *> &order, const FunctionReader &reader) override;
  FunctionReading *reading(const Function &fn) override;
  std::vector<ea_t> unresolved_jumps(const Function &fn) override;
  std::map<ea_t, std::string> flow_notes(const Function &fn) override;
  std::vector<ea_t> jumps_into_instructions(const Function &fn) override;
  // Decodes from then on a copy of the image that holds the new byte.
  void patched(ea_t ea, uint8_t value) override;

 private:
  // The program's function that starts where fn does, decoded; the last one
  // asked for is kept. Null for a function the image does not have.
  bool decode(const Function &fn);

  std::shared_ptr<const Image> image_;
  // After a patch: image_ is this copy, whose patched segments read the
  // bytes here, by segment index.
  std::shared_ptr<Image> patched_image_;
  std::map<size_t, std::vector<uint8_t>> patched_bytes_;
  std::unique_ptr<FlowPrefetch> prefetch_;
  // The index of the image's function that starts where fn does, or
  // SIZE_MAX; the image's functions ascend by start, one per start.
  size_t index_of(const Function &fn) const;
  size_t decoded_ = SIZE_MAX;
  // The decoded function's flow: the prefetch's, or own_flow_.
  const FunctionFlow *flow_ = nullptr;
  FunctionFlow own_flow_;
  // What the prefetch made beside flow_, when it decoded it.
  Prefetched *ahead_ = nullptr;
  std::vector<BlockSpec> with_external_, own_only_;
  bool with_external_built_ = false, own_only_built_ = false;
};

// What the database may map for one image, in bytes: the file's own bytes
// plus one byte of per-address state for every mapped address.
constexpr uint64_t IMAGE_BUDGET = uint64_t(1) << 30;

// Fills the empty db: every segment (zero-filled past the file's bytes, at most
// 16 MiB of them), every function with its name, and the analyzer. False with
// error "PATH: reason" when the image needs more than IMAGE_BUDGET.
bool fill_database(const std::shared_ptr<const Image> &image, Database &db, std::string &error);

// What an image holds once read and before its functions are found: its
// segments, and the functions its symbols give (with their extents when the
// symbols have sizes). Valid only during the call.
using LoadedImage = std::function<void(const Image &loaded)>;

// The ELF or PE file at path (PE when file_kind says so, placed as pe_options
// say); null with error "PATH: reason" for one the loader refuses. loaded,
// when given, is called before function discovery starts.
std::shared_ptr<const Image> open_image(const std::string &path, std::string &error,
                                        const PeLoadOptions &pe_options = {},
                                        const LoadedImage &loaded = {});

// open_image, then fill_database with the image: the image, or null with
// error "PATH: reason" when either refuses (an image over the budget before
// its functions are looked for). The database takes the functions while
// discovery ends. What the heap holds free afterwards is left to the caller
// (see give_back_free_heap_behind).
std::shared_ptr<const Image> open_into_database(const std::string &path, Database &db,
                                                std::string &error,
                                                const PeLoadOptions &pe_options = {},
                                                const LoadedImage &loaded = {});

// Gives back to the system what the heap holds free, on a thread of its own
// that the caller joins; here, before returning none, when no thread starts.
joined_threads give_back_free_heap_behind();

// load_image's ELF and PE loader: loads the file and fills the database.
ElfLoader elf_loader();

}  // namespace sim::app
