#include "elf_database.hpp"

#include <malloc.h>

#include <algorithm>

#include "discovery.hpp"
#include "noreturn_inference.hpp"
#include "worker_threads.hpp"

namespace sim::app {

namespace {
constexpr uint32_t MAX_ZERO_FILL = 16u << 20;

std::string mebibytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); }
}  // namespace

ElfAnalyzer::ElfAnalyzer(std::shared_ptr<const Image> image) : image_(std::move(image)) {}

size_t ElfAnalyzer::index_of(const Function &fn) const {
  const std::vector<ImageFunction> &functions = image_->functions;
  auto it = std::lower_bound(
      functions.begin(), functions.end(), fn.start,
      [](const ImageFunction &function, uint32_t start) { return function.start < start; });
  return it != functions.end() && it->start == fn.start
             ? static_cast<size_t>(it - functions.begin())
             : SIZE_MAX;
}

bool ElfAnalyzer::decode(const Function &fn) {
  const size_t index = index_of(fn);
  if (index == SIZE_MAX)
    return false;
  if (decoded_ != index) {
    // Nothing stays decoded should the decode throw: the prefetch's last
    // one is gone by then.
    decoded_ = SIZE_MAX;
    flow_ = nullptr;
    ahead_ = nullptr;
    ahead_ = prefetch_ ? prefetch_->take(index) : nullptr;
    flow_ = ahead_ ? &ahead_->flow : nullptr;
    if (flow_ == nullptr) {
      own_flow_ = analyze_function(*image_, image_->functions[index], false);
      flow_ = &own_flow_;
    }
    decoded_ = index;
    with_external_built_ = own_only_built_ = false;
  }
  return true;
}

void ElfAnalyzer::plan(const std::vector<const Function *> &order,
                       const FunctionReader &reader) {
  // The decoded flow may be the prefetch's, which goes now.
  if (ahead_ != nullptr)
    decoded_ = SIZE_MAX;
  ahead_ = nullptr;
  prefetch_.reset();
  std::vector<size_t> indexes;
  std::vector<const Function *> functions;
  for (const Function *fn : order) {
    const size_t index = index_of(*fn);
    if (index == SIZE_MAX)
      continue;
    indexes.push_back(index);
    functions.push_back(fn);
  }
  // A few threads pay off only when there is much to decode. The window is
  // deep enough that a decoding thread goes on while the walk spends long on
  // the moves of a function with many loops: with one thread beside the walk
  // (a worker process's share), 16 functions left it waiting for room 2,500
  // times over libLLVM's 98,000 functions, 128 some 70 times.
  const unsigned threads = std::min(8u, available_threads() - 1);
  const size_t window = std::max<size_t>(128, 16 * size_t{threads});
  if (indexes.size() >= 64 && threads > 0)
    prefetch_ = std::make_unique<FlowPrefetch>(image_, std::move(indexes), threads, window,
                                               std::move(functions), reader);
}

FunctionReading *ElfAnalyzer::reading(const Function &fn) {
  if (!decode(fn) || ahead_ == nullptr)
    return nullptr;
  return ahead_->reading.get();
}

std::vector<ea_t> ElfAnalyzer::unresolved_jumps(const Function &fn) {
  if (!decode(fn))
    return {};
  return flow_->unresolved_jumps;
}

std::map<ea_t, std::string> ElfAnalyzer::flow_notes(const Function &fn) {
  std::map<ea_t, std::string> notes;
  if (!decode(fn))
    return notes;
  for (const auto &[at, why] : noreturn_calls(*image_, *flow_))
    notes[at] = "never returns: " + why;
  return notes;
}

void ElfAnalyzer::patched(ea_t ea, uint8_t value) {
  const auto in = std::find_if(image_->segments.begin(), image_->segments.end(),
                               [&](const Segment &s) { return s.contains(ea); });
  if (in == image_->segments.end())
    return;
  const size_t index = static_cast<size_t>(in - image_->segments.begin());
  // Decoding threads read the image: they stop before it changes.
  prefetch_.reset();
  flow_ = nullptr;
  ahead_ = nullptr;
  // The image is shared (cross references, listings): patches go to a copy
  // of it, made on the first one, and to copies of the patched segments' bytes.
  if (!patched_image_) {
    patched_image_ = std::make_shared<Image>(*image_);
    // The kept flows were decoded from the bytes before the patch.
    patched_image_->kept_flows.reset();
    image_ = patched_image_;
  }
  Segment &segment = patched_image_->segments[index];
  std::vector<uint8_t> &bytes = patched_bytes_[index];
  if (bytes.empty())
    bytes.assign(segment.data, segment.data + segment.stored);
  const uint32_t offset = ea - segment.start;
  if (offset >= bytes.size())
    bytes.resize(offset + 1);  // the zero fill past the file's bytes, up to ea
  bytes[offset] = value;
  segment.data = bytes.data();
  segment.stored = static_cast<uint32_t>(bytes.size());
  decoded_ = SIZE_MAX;
  with_external_built_ = own_only_built_ = false;
}

std::vector<ea_t> ElfAnalyzer::jumps_into_instructions(const Function &fn) {
  if (!decode(fn))
    return {};
  return flow_->jumps_into_instructions;
}

void ElfAnalyzer::mark(Database &db, const Function &fn) {
  if (!decode(fn))
    return;
  for (const Instruction &i : flow_->instructions)
    db.mark_item(i.address, i.address + i.length, FF_CODE);
}

const std::vector<BlockSpec> *ElfAnalyzer::chart(const Database & /*db*/, const Function &fn,
                                                 uint32_t chart_flags) {
  if (!decode(fn))
    return nullptr;
  const bool own_only = (chart_flags & FC_NOEXT) != 0;
  // Built once per decode, beside it when it was decoded ahead: every cursor
  // move in the function reads the same one.
  if (own_only && ahead_ != nullptr)
    return &ahead_->own_chart;
  std::vector<BlockSpec> &blocks = own_only ? own_only_ : with_external_;
  bool &built = own_only ? own_only_built_ : with_external_built_;
  if (!built) {
    chart_from_flow(*flow_, own_only, blocks);
    built = true;
  }
  return &blocks;
}

namespace {

// What a section maps: its file bytes, zero-filled up to 16 MiB past them.
struct Mapped {
  size_t segment;  // its index in the image's segments
  uint32_t size;
};

// The sections that map bytes; false with error "PATH: reason" when the
// image needs more than IMAGE_BUDGET. Only the file and its segments count.
bool mapped_within_budget(const Image &image, std::vector<Mapped> &mapped, std::string &error) {
  uint64_t need = image.file ? image.file->size() : 0;
  for (size_t i = 0; i < image.segments.size(); ++i) {
    const Segment &s = image.segments[i];
    uint32_t size = s.stored;
    if (s.size > s.stored && s.size - s.stored <= MAX_ZERO_FILL)
      size = s.size;
    // The loader's segments are disjoint already, and none grows here.
    if (size == 0)
      continue;
    mapped.push_back({i, size});
    need += size;
  }
  if (need <= IMAGE_BUDGET)
    return true;
  error = image.path + ": the image needs " + mebibytes(need) +
          " MiB (its file plus a byte per mapped address), over the budget of " +
          mebibytes(IMAGE_BUDGET) + " MiB";
  return false;
}

// Every function with its name, and the order by start that commands ask for.
void add_functions(const std::vector<ImageFunction> &functions, Database &db) {
  for (const ImageFunction &f : functions)
    db.add_function(f.start, f.end, f.name);
  db.functions_by_start();
}

// The segments, mapped as `mapped` says, and the analyzer.
void add_segments(const std::shared_ptr<const Image> &image, const std::vector<Mapped> &mapped,
                  Database &db) {
  for (const Mapped &m : mapped) {
    const Segment &s = image->segments[m.segment];
    db.add_segment(s.name, s.start, m.size, s.data, s.stored, image, s.executable);
  }
  db.set_analyzer(std::make_unique<ElfAnalyzer>(image));
}

// Discovery decoded every function on several threads: what their heaps
// hold free is given back, so that it does not stay resident all run long.
void give_back_free_heap(unsigned) { malloc_trim(0); }

}  // namespace

joined_threads give_back_free_heap_behind() { return run_beside(true, give_back_free_heap); }

bool fill_database(const std::shared_ptr<const Image> &image, Database &db, std::string &error) {
  std::vector<Mapped> mapped;
  if (!mapped_within_budget(*image, mapped, error))
    return false;
  add_segments(image, mapped, db);
  add_functions(image->functions, db);
  return true;
}

std::shared_ptr<const Image> open_image(const std::string &path, std::string &error,
                                        const PeLoadOptions &pe_options, const LoadedImage &loaded) {
  try {
    Image image = load_binary(path, pe_options);
    if (loaded)
      loaded(image);
    // Stripped files name only their exports: the rest comes from discovery.
    discover_functions(image);
    give_back_free_heap(0);
    return std::make_shared<const Image>(std::move(image));
  } catch (const load_error &e) {
    error = e.what();
    return nullptr;
  }
}

std::shared_ptr<const Image> open_into_database(const std::string &path, Database &db,
                                                std::string &error,
                                                const PeLoadOptions &pe_options,
                                                const LoadedImage &loaded) {
  try {
    Image loaded_image = load_binary(path, pe_options);
    if (loaded)
      loaded(loaded_image);
    std::vector<Mapped> mapped;
    if (!mapped_within_budget(loaded_image, mapped, error))
      return nullptr;
    // Stripped files name only their exports: the rest comes from
    // discovery. The database takes the functions as soon as it knows them,
    // beside its last steps.
    discover_functions(loaded_image, [&] { add_functions(loaded_image.functions, db); });
    auto image = std::make_shared<const Image>(std::move(loaded_image));
    add_segments(image, mapped, db);
    return image;
  } catch (const load_error &e) {
    error = e.what();
    return nullptr;
  }
}

ElfLoader elf_loader() {
  return [](const std::string &path, Database &db, std::string &error) {
    if (!open_into_database(path, db, error))
      return false;
    // Nothing here goes on beside it: given back before the loader returns.
    joined_threads giving = give_back_free_heap_behind();
    return true;
  };
}

}  // namespace sim::app
