#include "elf_database.hpp"

#include <algorithm>

namespace sim::app {

namespace {
constexpr uint32_t MAX_ZERO_FILL = 16u << 20;
}

ElfAnalyzer::ElfAnalyzer(std::shared_ptr<const Image> image) : image_(std::move(image)) {
  const std::vector<ImageFunction> &functions = image_->functions;
  for (size_t i = 0; i < functions.size(); ++i)
    index_by_start_.emplace(functions[i].start, i);
}

const FunctionFlow *ElfAnalyzer::flow_of(const Function &fn, bool no_external_blocks) {
  auto it = index_by_start_.find(fn.start);
  if (it == index_by_start_.end())
    return nullptr;
  const std::pair<size_t, bool> key{it->second, no_external_blocks};
  if (cached_key_ != key) {
    cached_ = analyze_function(*image_, image_->functions[it->second], no_external_blocks);
    cached_key_ = key;
  }
  return &cached_;
}

void ElfAnalyzer::mark(Database &db, const Function &fn) {
  if (const FunctionFlow *flow = flow_of(fn, true))
    for (const Instruction &i : flow->instructions)
      db.mark_item(i.address, i.address + i.length, FF_CODE);
}

std::vector<BlockSpec> ElfAnalyzer::chart(const Database & /*db*/, const Function &fn,
                                          uint32_t chart_flags) {
  std::vector<BlockSpec> blocks;
  if (const FunctionFlow *flow = flow_of(fn, (chart_flags & FC_NOEXT) != 0))
    for (const FlowBlock &b : flow->blocks)
      blocks.push_back(BlockSpec{b.start, b.end, b.successors});
  return blocks;
}

void fill_database(const std::shared_ptr<const Image> &image, Database &db) {
  for (const Segment &s : image->segments) {
    std::vector<uint8_t> bytes = s.bytes;
    if (s.size > bytes.size() && s.size - bytes.size() <= MAX_ZERO_FILL)
      bytes.resize(s.size, 0);
    // Sections such as .tbss share addresses with others: the first one wins.
    const uint64_t end = static_cast<uint64_t>(s.start) + bytes.size();
    const bool overlaps =
        std::any_of(db.segments().begin(), db.segments().end(), [&](const Database::Segment &d) {
          return s.start < static_cast<uint64_t>(d.start) + d.bytes.size() && d.start < end;
        });
    if (!bytes.empty() && !overlaps)
      db.add_segment(s.name, s.start, std::move(bytes), s.executable);
  }
  for (const ImageFunction &f : image->functions)
    db.add_function(f.start, f.end, f.name);
  db.set_analyzer(std::make_unique<ElfAnalyzer>(image));
}

std::shared_ptr<const Image> open_elf(const std::string &path, std::string &error) {
  try {
    return std::make_shared<const Image>(load_elf(path));
  } catch (const load_error &e) {
    error = e.what();
    return nullptr;
  }
}

ElfLoader elf_loader() {
  return [](const std::string &path, Database &db, std::string &error) {
    std::shared_ptr<const Image> image = open_elf(path, error);
    if (!image)
      return false;
    fill_database(image, db);
    return true;
  };
}

}  // namespace sim::app
