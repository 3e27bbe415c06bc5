// The binary a user names: an ELF or PE file or a fixture, loaded into a database,
// with the names and instruction texts that listings need.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "database.hpp"
#include "elf_database.hpp"
#include "elf_image.hpp"
#include "heap_at_exit.hpp"
#include "operations.hpp"
#include "pe_image.hpp"
#include "places.hpp"
#include "worker_threads.hpp"
#include "xrefs.hpp"

namespace sim::app {

class Program {
 public:
  // Null with a one-line error "PATH: reason". pe_options place a PE image;
  // a base asked of another kind of file is an error.
  // loaded, when given, sees an ELF or PE image before its functions are
  // found (open_image).
  static std::unique_ptr<Program> open(const std::string &path, std::string &error,
                                       const PeLoadOptions &pe_options = {},
                                       const LoadedImage &loaded = {});
  // Stops the cross references that build_xrefs_behind started, and waits for
  // their thread.
  ~Program();
  // Once everything is written: the program goes with the process instead of
  // a block at a time (a tenth of a second and more on a large image), its
  // cross references stopped first. It stays reachable, so no leak is
  // reported of it. A sanitizer build leaves program to its owner, who frees
  // it after whatever refers to it, so that the destructors stay checked.
  static void leave_to_exit(std::unique_ptr<Program> &program);
  // Waits until the heap's free memory, given back on a thread of its own
  // once the image is open, has been: for a caller that must then run one
  // thread (one that starts worker processes).
  void wait_for_heap_given_back() { giving_back_.join(); }

  Database &db() { return db_; }
  const Database &db() const { return db_; }
  const std::string &path() const { return path_; }
  // "ELF x86-64", "ELF i386", "ELF AArch64", "PE32+ x86-64", "PE32 i386" or "fixture".
  std::string kind() const;
  // For a PE image not at the base it was linked for, the sentence that says
  // where it is: "PATH: linked at 0x180000000, loaded at 0x10000000 (...)";
  // else empty.
  std::string rebase_note() const;
  // The ELF or PE image, or null for a fixture.
  const Image *elf() const { return elf_.get(); }
  // Where discovery learnt of the function that starts at start (see
  // function_source_name): "symbol", "call", ...; "fixture" for a fixture's.
  const char *function_source(ea_t start) const;

  // A place (places.hpp) to an address in the image; nothing with error
  // "unknown symbol 'NAME'", "'f' is ambiguous: ..." or "0x... is outside the
  // image".
  std::optional<ea_t> resolve(const std::string &where, std::string &error) const;
  // The names that places may use: every function's name and aliases, made
  // on first use.
  const PlaceNames &place_names() const;
  // The instruction's text at a code head, empty where nothing decodes (or a
  // fixture, which has no bytes to decode).
  std::string instruction_text(ea_t ea) const;
  // The function to show when no cursor is given: main (or _main), else the
  // one at the entry point, else the first one.
  const Function *default_function() const;
  // For an address in no function: "in no function; nearest: NAME [0x...,
  // 0x...), 0x20 bytes away" (the function whose start or end is closest),
  // or "in no function; the image has none".
  std::string no_function_text(ea_t ea) const;

  // What the loop analyses ask of the image's instructions; null for a
  // fixture. Made with the program.
  const analysis::InstructionFacts *instructions() const { return instructions_.get(); }

  // Who calls, jumps to or reads each address of the image
  // (CrossReferences::build): built on first use, or waited for when
  // build_xrefs_behind started them; perhaps only those to the ranges of
  // want_xrefs_only_to, when it was called. Null for a fixture.
  const CrossReferences *xrefs() const;
  // Starts finding the cross references on a thread of their own, so that
  // what needs none (resolving the cursors, the module's start and first
  // paint, the first screen) goes on meanwhile. Once only; nothing for a
  // fixture, nor once xrefs() has built them.
  void build_xrefs_behind() const;
  // Only the references to addresses in these [start, end) ranges are
  // needed from now on (a command that lists no other address): a build not
  // finished yet keeps only those, and is spared sorting the image's all.
  // xrefs() answers the same for every address in them either way. Ranges
  // given before build_xrefs_behind spare the build the functions that cannot
  // refer to them, and bind it: later ones may only narrow them.
  void want_xrefs_only_to(std::vector<std::pair<ea_t, ea_t>> ranges) const;
  // Whether xrefs() answers for ea as it would for the whole image: no
  // ranges were wanted, or ea is in one of them.
  bool xrefs_cover(ea_t ea) const;
  // True once xrefs() answers without waiting: built, or a fixture's (none).
  bool xrefs_ready() const { return !elf_ || xrefs_done_.load(std::memory_order_acquire); }

 private:
  std::string path_;
  Database db_;
  std::shared_ptr<const Image> elf_;
  std::unique_ptr<const analysis::InstructionFacts> instructions_;
  mutable std::unique_ptr<PlaceNames> place_names_;
  mutable unsigned filtered_resolves_ = 0;  // places resolved without place_names_
  mutable std::mutex xrefs_mutex_;  // over xrefs_ and xrefs_building_
  mutable std::future<std::unique_ptr<const CrossReferences>> xrefs_building_;
  mutable std::unique_ptr<const CrossReferences> xrefs_;
  mutable std::atomic<bool> xrefs_done_{false};
  mutable std::atomic<bool> xrefs_unwanted_{false};  // the program ends: the build may stop
  mutable std::mutex wanted_mutex_;                  // over xrefs_wanted_
  mutable std::optional<std::vector<std::pair<ea_t, ea_t>>> xrefs_wanted_;
  // Gives back the heap's free memory once the image is open, while the
  // command goes on (a listing's first screen, the survey's start).
  joined_threads giving_back_;

  // Stops the cross references that build_xrefs_behind started, and waits
  // for their thread.
  void stop_xrefs() const;
  // Every function's name and alias and every import's into names, in one
  // order (the order decides which name an ambiguity lists); with a filter,
  // only those that may answer its place.
  void add_place_names(PlaceNames &names, const PlaceFilter *filter) const;
};

}  // namespace sim::app
