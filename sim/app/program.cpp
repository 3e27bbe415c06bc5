/*
 * Loads an image or fixture into a database and answers for it: places to addresses, what lies
 * near an address, and who refers to what. open fills db_, and for an ELF or PE image elf_ and
 * instructions_ too; a null elf_ marks a fixture, which the other functions test first. Cross
 * references come either from a task started by build_xrefs_behind or from xrefs() itself,
 * whichever is first. xrefs() holds xrefs_mutex_ while it waits for that task, so the task may
 * take wanted_mutex_ but never xrefs_mutex_. The task uses members of the program, so it must have
 * ended before they go.
 */
#include "program.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <set>
#include <system_error>

#include "elf_database.hpp"
#include "instruction_set.hpp"
#include "image_file.hpp"
#include "kernel.hpp"
#include "words.hpp"
#include "worker_threads.hpp"

namespace sim::app {

std::unique_ptr<Program> Program::open(const std::string &path, std::string &error,
                                       const PeLoadOptions &pe_options,
                                       const LoadedImage &loaded) {
  auto program = std::unique_ptr<Program>(new Program());
  program->path_ = path;
  // The loader holds this bare pointer and references to the arguments of open, so it may serve
  // only the load_image call below.
  Program *p = program.get();
  // The image loader keeps the program for listings besides filling the database.
  const ElfLoader loader = [p, &pe_options, &loaded](const std::string &file, Database &db,
                                            std::string &why) {
    // Asked of the file the loader is handed; a text file named by the user is refused further
    // down, before any loading.
    if (pe_options.base && file_kind(file) != FileKind::pe) {
      why = file + ": --base places PE images only";
      return false;
    }
    std::shared_ptr<const Image> elf = open_into_database(file, db, why, pe_options, loaded);
    if (!elf)
      return false;
    p->elf_ = elf;
    p->instructions_ = instruction_set_of(*elf).loop_operations(*elf);
    return true;
  };
  if (pe_options.base && file_kind(path) == FileKind::text) {
    error = path + ": --base places PE images only";
    return nullptr;
  }
  if (!load_image(path, path, program->db_, loader, error))
    return nullptr;
  // A fixture sets no elf_ and leaves giving_back_ without a thread to join.
  if (program->elf_)
    program->giving_back_ = give_back_free_heap_behind();
  return program;
}

// The future's own destructor would wait too, but too late: members go in reverse order, so
// wanted_mutex_ and the flags that the task uses would be gone before xrefs_building_.
Program::~Program() { stop_xrefs(); }

// The flag goes up before the wait, so that a running pass can end early. The future is not valid
// when no build was started or xrefs() has taken its result. xrefs_building_ is read here without
// its mutex, so no other thread may be in xrefs() or build_xrefs_behind() by then.
void Program::stop_xrefs() const {
  xrefs_unwanted_ = true;
  if (xrefs_building_.valid())
    xrefs_building_.wait();
}

void Program::leave_to_exit(std::unique_ptr<Program> &program) {
  if (!program)
    return;
  // No thread may read the image while the process ends.
  program->stop_xrefs();
  program->giving_back_.join();
  program->db_.plan({});
  // Where the heap is checked, the caller keeps the program, and its destructor calls stop_xrefs
  // again; that wait returns at once, as the task has ended.
  if (!heap_checked_at_exit)
    app::leave_to_exit(std::move(program));
}

std::string Program::rebase_note() const {
  if (!elf_ || !elf_->rebased())
    return "";
  // The longest text is 12 + 16 + 14 + 8 = 50 characters, so 80 leaves room.
  char bases[80];
  std::snprintf(bases, sizeof bases, "linked at 0x%llx, loaded at 0x%08x",
                static_cast<unsigned long long>(elf_->linked_base), elf_->image_base);
  std::string note = path_ + ": " + bases + " (";
  note += elf_->moved_addresses == 0
              ? "no base relocations: absolute addresses in it still assume the linked base"
              : std::to_string(elf_->moved_addresses) + " addresses relocated";
  return note + "; --base ADDRESS places it elsewhere)";
}

const char *Program::function_source(ea_t start) const {
  if (!elf_)
    return "fixture";
  const std::vector<ImageFunction> &functions = elf_->functions;
  // Relies on the image's functions being sorted by start. With starts 0x1000 and 0x1040, a query
  // for 0x1010 lands on 0x1040, which is no exact match, so the answer is "symbol".
  const auto at = std::lower_bound(
      functions.begin(), functions.end(), start,
      [](const ImageFunction &f, ea_t ea) { return f.start < ea; });
  return at != functions.end() && at->start == start ? function_source_name(at->source) : "symbol";
}

std::string Program::kind() const {
  if (!elf_)
    return "fixture";
  if (elf_->format == "PE")
    return elf_->bitness == 64 ? "PE32+ x86-64" : "PE32 i386";
  // Asked before the bitness, since a 64-bit AArch64 image would otherwise be called x86-64.
  if (elf_->machine == Machine::aarch64)
    return "ELF AArch64";
  return elf_->bitness == 64 ? "ELF x86-64" : "ELF i386";
}

void Program::add_place_names(PlaceNames &names, const PlaceFilter *filter) const {
  const std::deque<Function> &functions = db_.functions();
  const std::vector<ImageFunction> no_image_functions;
  const std::vector<ImageFunction> &image_functions = elf_ ? elf_->functions : no_image_functions;
  // Which functions' names and which image functions' aliases may answer:
  // asked on every thread, as the names lie all over the heap and a scan
  // waits on memory, then added in order on this one.
  std::vector<char> name_kept(functions.size(), filter == nullptr);
  // One char per entry, not vector<bool>: the threads below write neighbouring entries at once,
  // and packed bits would share a byte. Without a filter all entries start as kept and the scan is
  // skipped.
  std::vector<char> aliases_kept(image_functions.size(), filter == nullptr);
  if (filter != nullptr) {
    constexpr size_t chunk = 4096;
    std::atomic<size_t> next{0};
    // One index runs over both lists: i below functions.size() is a function, and the rest are
    // image functions at i - functions.size().
    const size_t total = functions.size() + image_functions.size();
    // No more threads than chunks: a small image is scanned where it is asked.
    const size_t chunks = std::max<size_t>(1, (total + chunk - 1) / chunk);
    const auto threads = static_cast<unsigned>(std::min<size_t>(available_threads(), chunks));
    run_on_threads(threads, [&](unsigned) {
      // fetch_add hands each chunk to one thread, so no entry is written twice; a thread stops
      // once its chunk would begin past the end.
      for (size_t from = next.fetch_add(chunk); from < total; from = next.fetch_add(chunk))
        for (size_t i = from; i < std::min(total, from + chunk); ++i) {
          if (i < functions.size()) {
            name_kept[i] = filter->may_answer(functions[i].name);
            continue;
          }
          const ImageFunction &f = image_functions[i - functions.size()];
          aliases_kept[i - functions.size()] =
              std::any_of(f.aliases.begin(), f.aliases.end(),
                          [filter](const Name &alias) { return filter->may_answer(alias); });
        }
    });
  }
  const auto wanted = [filter](const std::string &name) {
    return filter == nullptr || filter->may_answer(name);
  };
  // Runs by index, so the order of the names does not depend on which thread finished first.
  for (size_t i = 0; i < functions.size(); ++i)
    if (name_kept[i])
      names.add(functions[i].name, functions[i].start);
  // aliases_kept only says that some alias of the function passed, so with a filter each one is
  // asked again before it is added.
  for (size_t i = 0; i < image_functions.size(); ++i)
    if (aliases_kept[i])
      for (const Name &alias : image_functions[i].aliases)
        if (wanted(alias))
          names.add(alias, image_functions[i].start);
  if (!elf_)
    return;
  const auto add_import = [&](const std::string &name, ea_t ea) {
    if (wanted(name))
      names.add_import(name, ea);
  };
  // A PE import by its name: its thunk, else (called through the slot
  // itself) its import address table slot, which is also __imp_NAME as
  // listings spell it. An ELF PLT stub as objdump names it.
  if (elf_->format == "PE") {
    // Must be filled before the slots are walked. An import with a thunk at 0x401000 and a slot at
    // 0x402000 gives its bare name to 0x401000 alone, and __imp_NAME to 0x402000; without the set
    // the bare name would stand for both.
    std::set<std::string> thunked;
    for (const auto &[thunk, import] : elf_->plt_entries) {
      add_import(import, thunk);
      thunked.insert(import);
    }
    for (const auto &[slot, import] : elf_->got_slots) {
      add_import("__imp_" + import, slot);
      if (thunked.count(import) == 0)
        add_import(import, slot);
    }
  } else {
    for (const auto &[stub, import] : elf_->plt_entries)
      add_import(import + "@plt", stub);
  }
}

// No mutex guards this first use, so it belongs to one thread. Once the full table exists,
// resolve() uses it as well.
const PlaceNames &Program::place_names() const {
  if (!place_names_) {
    place_names_ = std::make_unique<PlaceNames>();
    add_place_names(*place_names_, nullptr);
  }
  return *place_names_;
}

// Compares the last function that starts at or before ea with the first that starts after it. The
// list is not empty, so at least one of them sets nearest.
std::string Program::no_function_text(ea_t ea) const {
  const std::vector<const Function *> &fns = db_.functions_by_start();
  if (fns.empty())
    return "in no function; the image has none";
  const auto after = std::upper_bound(fns.begin(), fns.end(), ea,
                                      [](ea_t a, const Function *f) { return a < f->start; });
  const Function *nearest = nullptr;
  uint64_t distance = UINT64_MAX;
  if (after != fns.end()) {
    nearest = *after;
    distance = (*after)->start - ea;
  }
  if (after != fns.begin()) {
    const Function *before = *(after - 1);
    // end is exclusive, so the distance is to the last byte, end - 1. For ea 0x1050, [0x1000,
    // 0x1040) is 0x11 away and a function at 0x1060 is 0x10 away, so the later one is named; a tie
    // goes to the earlier one.
    const uint64_t gap = ea >= before->end ? uint64_t(ea) - before->end + 1 : 0;
    if (gap <= distance) {
      nearest = before;
      distance = gap;
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, " [%s, %s), 0x%llx bytes away", hex(nearest->start).c_str(),
                hex(nearest->end).c_str(), static_cast<unsigned long long>(distance));
  return "in no function; nearest: " + nearest->name + text;
}

std::optional<ea_t> Program::resolve(const std::string &where, std::string &error) const {
  // A few places are each resolved among the names that may answer them, so
  // the first (the cursor) follows discovery at once; past those, every name
  // is hashed once.
  constexpr unsigned filtered_most = 8;
  std::optional<ea_t> ea;
  // Calls 1 to 8 filter, whether they succeed or not; the ninth builds the full table, unless
  // place_names() did so sooner.
  if (!place_names_ && filtered_resolves_ < filtered_most) {
    ++filtered_resolves_;
    const PlaceFilter filter(where);
    PlaceNames few;
    add_place_names(few, &filter);
    ea = few.resolve(where, error);
  } else {
    ea = place_names().resolve(where, error);
  }
  if (!ea)
    return std::nullopt;
  if (!db_.is_mapped(*ea)) {
    error = hex(*ea) + " is outside the image";
    return std::nullopt;
  }
  return ea;
}

std::string Program::instruction_text(ea_t ea) const {
  if (!elf_)
    return "";
  const std::optional<Instruction> i = decode_at(*elf_, ea);
  return i ? i->text : "";
}

const CrossReferences *Program::xrefs() const {
  if (!elf_)
    return nullptr;
  // Held through the whole build, so a second caller waits and then finds xrefs_ made instead of
  // building it again.
  const std::lock_guard<std::mutex> lock(xrefs_mutex_);
  if (!xrefs_) {
    if (xrefs_building_.valid()) {
      // get() waits for the task and leaves the future invalid, so the result is moved to xrefs_
      // and kept there. It is null only when the build was stopped because the program ends.
      xrefs_ = xrefs_building_.get();
    } else {
      // Held from the pass to the choice of what is kept, so that both see the same ranges and the
      // pointer into xrefs_wanted_ stays good.
      const std::lock_guard<std::mutex> wanted(wanted_mutex_);
      ReferencePass pass =
          ReferencePass::run(*elf_, nullptr, 0, xrefs_wanted_ ? &*xrefs_wanted_ : nullptr);
      xrefs_ = std::make_unique<const CrossReferences>(
          xrefs_wanted_ ? pass.kept(*xrefs_wanted_) : pass.all());
    }
    // Pairs with the acquire in xrefs_ready(). The task has set it already for its own build; the
    // build made here needs it.
    xrefs_done_.store(true, std::memory_order_release);
  }
  return xrefs_.get();
}

void Program::build_xrefs_behind() const {
  const std::lock_guard<std::mutex> lock(xrefs_mutex_);
  if (!elf_ || xrefs_ || xrefs_building_.valid())
    return;
  // The image is shared and never changes under the build: a patch makes the
  // analyzer a copy of its own.
  std::shared_ptr<const Image> image = elf_;
  try {
    xrefs_building_ = std::async(std::launch::async, [this, image] {
      // A CPU left to the command's own thread, which goes on meanwhile.
      const unsigned threads = std::max(1u, available_threads() - 1);
      // Copied out, so that the mutex is free during the pass and want_xrefs_only_to need not wait
      // for it.
      std::optional<std::vector<std::pair<ea_t, ea_t>>> wanted_first;
      {
        const std::lock_guard<std::mutex> lock(wanted_mutex_);
        wanted_first = xrefs_wanted_;
      }
      // Ranges known before the pass starts spare it the functions that
      // cannot refer to them.
      ReferencePass pass = ReferencePass::run(*image, &xrefs_unwanted_, threads,
                                              wanted_first ? &*wanted_first : nullptr);
      // A stopped pass may be incomplete, so nothing is made of it.
      if (xrefs_unwanted_)
        return std::unique_ptr<const CrossReferences>();
      std::optional<std::vector<std::pair<ea_t, ea_t>>> wanted = std::move(wanted_first);
      // Ranges that arrived while the pass ran can still cut what is kept. Ranges known at the
      // start are not read again, as the pass has already skipped functions by them.
      if (!wanted) {
        const std::lock_guard<std::mutex> lock(wanted_mutex_);
        wanted = xrefs_wanted_;
      }
      auto built = std::make_unique<const CrossReferences>(wanted ? pass.kept(std::move(*wanted))
                                                                  : pass.all());
      xrefs_done_.store(true, std::memory_order_release);
      return built;
    });
  } catch (const std::system_error &) {
    // No thread to spare: xrefs() builds them when first asked.
  }
}

// Replaces the earlier ranges rather than adding to them.
void Program::want_xrefs_only_to(std::vector<std::pair<ea_t, ea_t>> ranges) const {
  const std::lock_guard<std::mutex> lock(wanted_mutex_);
  xrefs_wanted_ = std::move(ranges);
}

bool Program::xrefs_cover(ea_t ea) const {
  const std::lock_guard<std::mutex> lock(wanted_mutex_);
  // No ranges set means every address is covered, while an empty list covers none. The range
  // {0x1000, 0x1010} covers 0x100f but not 0x1010.
  return !xrefs_wanted_ ||
         std::any_of(xrefs_wanted_->begin(), xrefs_wanted_->end(),
                     [ea](const std::pair<ea_t, ea_t> &range) {
                       return range.first <= ea && ea < range.second;
                     });
}

const Function *Program::default_function() const {
  // "_main" is main's name in an i386 PE image.
  for (const char *name : {"main", "_main"})
    if (const Function *fn = db_.function_named(name))
      return fn;
  // An entry of 0 counts as none.
  if (elf_ && elf_->entry != 0)
    for (const Function &fn : db_.functions())
      if (fn.start <= elf_->entry && elf_->entry < fn.end)
        return &fn;
  const Function *first = nullptr;
  // Looks at every function for the lowest start, and so needs no order in the database; without
  // functions the answer is null.
  for (const Function &fn : db_.functions())
    if (first == nullptr || fn.start < first->start)
      first = &fn;
  return first;
}

}  // namespace sim::app
