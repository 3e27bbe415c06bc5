#include "discovery.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "discovery_closure.hpp"
#include "flow_store.hpp"
#include "frame_records.hpp"
#include "function_table.hpp"
#include "instruction_set.hpp"
#include "parallel_jobs.hpp"
#include "worker_threads.hpp"

namespace sim {

namespace {

size_t padding_length(const Image &image, uint32_t ea) {
  return instruction_set_of(image).padding_length(image, ea);
}

// An unwind record opened before the alignment of its routine (hand-written
// assembly) starts on filler: the routine starts at the aligned address after it.
uint32_t skip_leading_padding(const Image &image, uint32_t start, uint32_t end) {
  const uint32_t function_alignment = instruction_set_of(image).function_alignment();
  if (start % function_alignment == 0)
    return start;
  uint32_t ea = start;
  while (ea < end && ea % function_alignment != 0) {
    const size_t length = padding_length(image, ea);
    if (length == 0)
      return start;
    ea += static_cast<uint32_t>(length);
  }
  return ea < end && ea % function_alignment == 0 ? ea : start;
}

// Where the program loader enters besides e_entry: the starts of .init and
// .fini and the pointers in .preinit_array, .init_array and .fini_array.
std::vector<std::pair<uint32_t, std::string>> loader_entries(const Image &image) {
  std::vector<std::pair<uint32_t, std::string>> entries;
  const size_t pointer = image.bitness == 64 ? 8 : 4;
  for (const Segment &segment : image.segments) {
    if (segment.executable && (segment.name == ".init" || segment.name == ".fini")) {
      entries.emplace_back(segment.start, segment.name == ".init" ? "_init" : "_fini");
      continue;
    }
    if (segment.name != ".preinit_array" && segment.name != ".init_array" &&
        segment.name != ".fini_array")
      continue;
    for (uint32_t at = segment.start; at - segment.start + pointer <= segment.stored;
         at += pointer) {
      const std::optional<uint64_t> value =
          pointer == 8 ? image.read64(at) : std::optional<uint64_t>(image.read32(at));
      if (value && *value != 0 && *value <= 0xFFFFFFFFu)
        entries.emplace_back(static_cast<uint32_t>(*value), "");
    }
  }
  return entries;
}

// Each landing pad becomes an entry of the function that holds it: the
// function whose record lists it, or the one around the pad.
void add_landing_pads(FunctionTable &table, const std::vector<LandingPad> &pads,
                      DiscoveryStats &stats) {
  for (const LandingPad &pad : pads) {
    FunctionTable::Entry *holder = table.find(pad.record_start);
    if (!holder || !holder->contains(pad.pad)) {
      const FunctionTable::Entry *around = table.before(pad.pad);
      holder = around && around->exact && around->contains(pad.pad) ? table.find(around->start)
                                                                      : nullptr;
    }
    if (!holder || pad.pad == holder->start)
      continue;
    const size_t before = holder->entries.size();
    table.add_entry(holder->start, pad.pad);
    stats.landing_pads += holder->entries.size() - before;
  }
}

// Frame records read per job.
constexpr size_t frames_per_job = 4096;

// Sections of data whose words are never code pointers of the program.
bool holds_no_pointers(const Segment &segment) {
  static const char *const names[] = {".eh_frame", ".eh_frame_hdr", ".gcc_except_table",
                                      ".dynsym",   ".dynstr",       ".gnu.hash",
                                      ".hash",     ".rela.dyn",     ".rel.dyn",
                                      ".rela.plt", ".rel.plt",      ".note"};
  for (const char *name : names)
    if (segment.name.compare(0, std::strlen(name), name) == 0)
      return true;
  return segment.name.compare(0, 6, ".debug") == 0;
}

// The pointer-aligned words of data that point into executable segments,
// in the order they are stored.
std::vector<uint32_t> data_pointers(const Image &image) {
  std::vector<uint32_t> targets;
  const uint32_t pointer = image.bitness == 64 ? 8 : 4;
  for (const Segment &segment : image.segments) {
    if (segment.executable || holds_no_pointers(segment))
      continue;
    // Each word lies within the segment's stored bytes: read in place.
    for (uint32_t at = (segment.start + pointer - 1) / pointer * pointer;
         at >= segment.start && at - segment.start + pointer <= segment.stored; at += pointer) {
      const uint8_t *word = segment.data + (at - segment.start);
      uint64_t value = 0;
      for (uint32_t b = pointer; b-- > 0;)
        value = value << 8 | word[b];
      if (value > 0xFFFFFFFFu)
        continue;
      const Segment *target = image.segment_at(static_cast<uint32_t>(value));
      if (target && target->executable)
        targets.push_back(static_cast<uint32_t>(value));
    }
  }
  return targets;
}

}  // namespace

std::optional<uint32_t> find_main(const Image &image) {
  if (image.format == "PE")
    return std::nullopt;
  return instruction_set_of(image).main_argument(image);
}

std::string discovery_summary(const std::vector<ImageFunction> &functions) {
  size_t counts[function_source_count] = {};
  for (const ImageFunction &function : functions)
    ++counts[static_cast<size_t>(function.source)];
  std::string line;
  for (size_t i = 0; i < function_source_count; ++i) {
    if (counts[i] == 0)
      continue;
    if (!line.empty())
      line += ", ";
    line += function_source_name(static_cast<FunctionSource>(i));
    line += " " + std::to_string(counts[i]);
  }
  return line;
}

DiscoveryStats discover_functions(Image &image, const std::function<void()> &functions_known) {
  DiscoveryStats stats;
  // Every flow decoded from here on is kept, the last one per start.
  if (!image.kept_flows)
    image.kept_flows = std::make_shared<FlowStore>();
  for (const ImageFunction &function : image.functions)
    ++stats.found[static_cast<size_t>(function.source)];
  // The largest functions start decoding now, beside all that comes
  // before the closure.
  std::vector<AheadDecoding> ahead = decode_ahead(image);
  std::optional<FunctionTable> built;
  auto found = [&](FunctionSource source) { ++stats.found[static_cast<size_t>(source)]; };
  // The call-frame records are read while the table takes the symbols and the
  // entry points: both only read the image, and each is a stretch of its own.
  // So are the words of data that may point at code, needed only later.
  std::vector<LandingPad> pads;
  std::vector<FrameRange> frames;
  std::vector<uint32_t> data_words;
  for_each_job(image.relocations_mark_pointers ? 2 : 3, 1, [&](size_t job) {
    if (job == 0) {
      frames = image.frames_ahead && image.frames_ahead->reads(image)
                   ? image.frames_ahead->ranges(&pads)
                   : frame_ranges(image, &pads);
      return;
    }
    if (job == 2) {
      data_words = data_pointers(image);
      return;
    }
    FunctionTable &table = built.emplace(image);
    size_t room = 0;
    if (image.entry != 0 && image.code_at(image.entry, &room) &&
        !table.inside_exact(image.entry) &&
        table.add(image.entry, "_start", FunctionSource::entry))
      found(FunctionSource::entry);
    for (const auto &[start, name] : loader_entries(image))
      if (image.code_at(start, &room) && !image.in_plt(start) && !table.inside_exact(start) &&
          table.add(start, name, FunctionSource::init_fini))
        found(FunctionSource::init_fini);
  });
  FunctionTable &table = *built;
  image.frames_ahead.reset();

  // Where each record's routine may start, read from the image alone on
  // several threads: after its filler, and the hot-patch prologue before it.
  struct frame_start {
    bool in_plt = false;
    uint32_t start = 0;
    uint32_t patch = 0;
  };
  std::vector<frame_start> frame_starts(frames.size());
  for_each_span(frames.size(), frames_per_job, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      frame_start &at = frame_starts[i];
      at.in_plt = image.in_plt(frames[i].start);
      if (at.in_plt)
        continue;
      at.start = skip_leading_padding(image, frames[i].start, frames[i].end);
      at.patch = instruction_set_of(image).patch_prologue_before(image, at.start);
    }
  });
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frame_starts[i].in_plt)
      continue;
    uint32_t start = frame_starts[i].start;
    if (const uint32_t patch = frame_starts[i].patch; patch != 0 && table.has(start - patch))
      start -= patch;
    if (table.add_extent(start, frames[i].end))
      found(FunctionSource::call_frame);
  }
  add_landing_pads(table, pads, stats);

  stats.main = find_main(image);
  if (stats.main) {
    if (FunctionTable::Entry *existing = table.find(*stats.main)) {
      Name &name = FunctionTable::name_of(*existing, image.functions);
      if (name.empty())
        name = "main";
    } else if (table.add(*stats.main, "main", FunctionSource::entry)) {
      found(FunctionSource::entry);
    }
  }

  DiscoveryClosure closure(image, table, stats);
  closure.take_ahead(std::move(ahead));
  closure.run(table.starts());
  std::vector<uint32_t> labels;
  for (const ImageFunction &label : image.code_labels)
    labels.push_back(label.start);
  closure.run(closure.admit(std::move(labels), FunctionSource::symbol));
  // Lone pointers first: the functions they lead to may hold the targets of
  // the runs of pointers, which are then their label tables.
  std::vector<CodePointer> runs;
  closure.run(closure.admit(closure.claim_label_tables(image.code_pointers, &runs),
                            FunctionSource::relocation));
  closure.run(closure.admit(closure.claim_label_tables(std::move(runs)),
                            FunctionSource::relocation));
  if (!image.relocations_mark_pointers)
    closure.run(closure.admit(std::move(data_words), FunctionSource::data_pointer));
  // Code found by one pass takes addresses and leaves gaps that the others
  // have not seen: until nothing is added.
  for (bool added = true; added;) {
    std::vector<uint32_t> admitted = closure.admit(closure.take_code_addresses(),
                                                   FunctionSource::code_address);
    if (admitted.empty())
      admitted = closure.admit(closure.take_seams(), FunctionSource::gap_scan, true);
    if (admitted.empty())
      admitted = closure.admit(closure.gap_candidates(), FunctionSource::gap_scan);
    added = !admitted.empty();
    closure.run(std::move(admitted));
    closure.prune_yielding_starts();
  }

  std::vector<call_summary> summaries;
  {
    // The summaries are sorted beside the naming and the table's finish,
    // which touch none of them.
    auto take_summaries = [&](unsigned) { summaries = closure.take_summaries(); };
    joined_threads taking = run_beside(table.size() >= functions_worth_a_thread, take_summaries);
    for (const ImageFunction &label : image.code_labels)
      if (FunctionTable::Entry *entry = table.find(label.start)) {
        // A section's name (`.text$x`) names no routine.
        Name &name = FunctionTable::name_of(*entry, image.functions);
        if (name.empty() && label.name[0] != '.')
          name = label.name;
      }
    image.functions = table.finish(image.functions);
  }
  // What discovery kept for itself (a node per function of a large image,
  // the decoded code of each) is freed beside the search, off its path.
  auto release = [&](unsigned) {
    closure.release();
    built.reset();
    std::vector<FrameRange>().swap(frames);
    std::vector<LandingPad>().swap(pads);
  };
  joined_threads releasing = run_beside(true, release);
  std::exception_ptr told_failed;
  {
    auto tell = [&](unsigned) {
      try {
        functions_known();
      } catch (...) {
        told_failed = std::current_exception();
      }
    };
    joined_threads telling = functions_known ? run_beside(true, tell) : joined_threads();
    stats.noreturn_inferred = infer_noreturn(image, std::move(summaries));
    image.kept_flows->freeze(image.functions,
                             [](size_t count, const std::function<void(size_t)> &job) {
                               for_each_job(count, 1, job);
                             });
  }
  if (told_failed)
    std::rethrow_exception(told_failed);
  return stats;
}

}  // namespace sim
