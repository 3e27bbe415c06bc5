/*
 * Replays a script of steps against a plugin module, with a simulated kernel and database as its
 * host, and writes a transcript of what happened. replay_script reads the file, and replay_text
 * hands its lines as tokens to one ReplaySession, whose state lasts from step to step. Steps that
 * reach the module run between TracePrinter's begin and end, which print the host calls they
 * caused. A step that cannot be done throws StepError; replay_text turns it into a message and the
 * answer 1, and no later step runs. After the last line, finish ends and unloads a module still
 * there.
 */
#include "replay.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "kernel.hpp"
#include "module_loader.hpp"
#include "places.hpp"
#include "words.hpp"

namespace sim::app {

namespace {

// Thrown from any depth of a step and caught in replay_text, which puts the script's name and the
// line number before the reason.
struct StepError {
  std::string reason;
};

using Tokens = std::vector<std::string>;

// Tokens are joined by one space, so the echoed step does not keep the script's own spacing.
std::string join(const Tokens &t) {
  std::string s;
  for (const std::string &x : t)
    s += (s.empty() ? "" : " ") + x;
  return s;
}

// Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. Text left over is refused, as "12x"
// uses 2 of its 3 characters, and so is 4294967295, which is above INT32_MAX. The throw stands
// after the try block, because catch (...) would swallow it inside.
int parse_int(const std::string &text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used, 0);
    if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX)
      return static_cast<int>(value);
  } catch (...) {
  }
  throw StepError{"'" + text + "' is no int"};
}

// Prints what the host calls of one step were: every trace line, or one count
// per host operation for scenarios too big to read.
class TracePrinter {
 public:
  explicit TracePrinter(std::ostream &out) : out_(out) {}
  bool counting = false;

  void begin(Trace &trace) {
    trace.clear();
    // Lines are recorded only when they will be printed; counting mode reads the trace's counts
    // instead.
    trace.recording = !counting;
  }
  void end(Trace &trace) {
    // The mode is the one begin saw, as the trace step that changes it returns before reaching
    // begin.
    if (counting) {
      for (const auto &[op, n] : trace.counts())
        out_ << "count " << op << " " << n << "\n";
    } else {
      for (const std::string &line : trace.lines())
        out_ << line << "\n";
    }
    trace.clear();
  }

 private:
  std::ostream &out_;
};

// Shows differences, since the host heap outlives a session: with 5 failed allocations at the
// start and 7 now, the line says 2.
std::string heap_line(const HeapReport &now, const HeapReport &base) {
  // No printf length modifiers: the Windows runtime's printf may lack %zu.
  return "heap: module blocks live " +
         std::to_string(now.live_module.blocks - base.live_module.blocks) +
         ", failed allocations " +
         std::to_string(now.failed_allocations - base.failed_allocations) + ", double frees " +
         std::to_string(now.double_frees - base.double_frees) + ", foreign frees " +
         std::to_string(now.foreign_frees - base.foreign_frees);
}

// One replay: the database, the kernel over it, the module, and the steps.
class ReplaySession {
 public:
  // Keeps references to options and out, so both must outlive the session. baseline_ is declared
  // before db_ and kernel_, so the heap is read before those are made.
  ReplaySession(const ReplayOptions &options, std::string folder, std::ostream &out)
      : options_(options),
        folder_(std::move(folder)),
        out_(out),
        printer_(out),
        baseline_(host_heap().report()) {}

  ~ReplaySession() {
    // The heap is shared beyond this session, so a failure the script armed must not carry over to
    // what runs next.
    host_heap().fail_never();
    // A module still hooked must not stay reachable from a kernel that goes.
    module_.reset();
  }

  // Needs at least one token. The step is echoed before it is tried, so a failing step is the last
  // one in the transcript.
  void step(const Tokens &t) {
    const std::string &verb = t[0];
    out_ << "> " << join(t) << "\n";
    if (verb == "image") {
      arity(t, 2, 2, "image PATH");
      image(t[1]);
      return;
    }
    if (verb == "load") {
      arity(t, 1, 1, "load");
      load();
      return;
    }
    if (verb == "fail-after") {
      arity(t, 2, 2, "fail-after COUNT");
      uint32_t n = 0;
      if (!parse_u32(t[1], n))
        throw StepError{"'" + t[1] + "' is no count"};
      host_heap().fail_after(n);
      return;
    }
    if (verb == "fail-once") {
      arity(t, 2, 2, "fail-once COUNT");
      uint32_t n = 0;
      if (!parse_u32(t[1], n))
        throw StepError{"'" + t[1] + "' is no count"};
      host_heap().fail_once(n);
      return;
    }
    if (verb == "fail-never") {
      arity(t, 1, 1, "fail-never");
      host_heap().fail_never();
      return;
    }
    if (verb == "redraw") {
      kernel_.offer_redraw = on_off(t, "redraw on|off");
      return;
    }
    if (verb == "trace") {
      arity(t, 2, 2, "trace lines|counts");
      if (t[1] != "lines" && t[1] != "counts")
        throw StepError{"expected: trace lines|counts"};
      // Takes effect from the next step on, and also shortens what colors prints.
      printer_.counting = t[1] == "counts";
      return;
    }
    if (verb == "checkmem") {
      kernel_.trace().checkmem = on_off(t, "checkmem on|off");
      return;
    }
    if (verb == "put") {
      arity(t, 2, 2, "put WHERE");
      // Sets the cursor silently; the move step sets it and raises the cursor event as well.
      kernel_.cursor = where(t[1]);
      return;
    }
    if (verb == "colors") {
      arity(t, 1, 1, "colors");
      colors();
      return;
    }
    if (verb == "heap") {
      arity(t, 1, 1, "heap");
      out_ << heap_line(host_heap().report(), baseline_) << "\n";
      return;
    }
    // The echo of the step above has already written its words, so there is nothing left to do.
    if (verb == "echo")
      return;
    // Steps that reach the module, with the host calls they cause.
    printer_.begin(kernel_.trace());
    // When this throws, end is skipped and the trace of the failed step is not printed.
    module_step(t);
    printer_.end(kernel_.trace());
  }

  // What a host does at the end: term when the module is initialised, unload.
  void finish() {
    out_ << "end of script\n";
    // Goes through step, so these endings are echoed and traced like the script's own. A script
    // that has already sent term or unload does not get it twice.
    if (module_ && initialised_)
      step({"term"});
    if (module_)
      step({"unload"});
    // Taken after the unload, so blocks still live here are ones the module did not free.
    out_ << heap_line(host_heap().report(), baseline_) << "\n";
  }

 private:
  void module_step(const Tokens &t) {
    const std::string &verb = t[0];
    if (verb == "init") {
      arity(t, 1, 1, "init");
      const int answer = loaded().init_entry();
      // Set whatever init_entry answered; the answer is only written to the trace.
      initialised_ = true;
      kernel_.trace().add("plugin_init -> " + std::to_string(answer));
    } else if (verb == "term") {
      arity(t, 1, 1, "term");
      loaded().term_entry();
      initialised_ = false;
    } else if (verb == "run") {
      arity(t, 1, 2, "run [ARG]");
      loaded().run_entry(t.size() > 1 ? parse_int(t[1]) : 0);
    } else if (verb == "unload") {
      arity(t, 1, 1, "unload");
      unload();
    } else if (verb == "move") {
      arity(t, 2, 2, "move WHERE");
      kernel_.cursor = where(t[1]);
      raise(HT_VIEW, EV_CURSOR_MOVED, {});
    } else if (verb == "view") {
      arity(t, 1, 1, "view");
      raise(HT_VIEW, EV_VIEW_ACTIVATED, {});
    } else if (verb == "event") {
      // The counts include the verb: the verb, the hook, the number and four arguments make 7.
      arity(t, 3, 7, "event HOOK NUMBER [ARG...] (at most 4 arguments)");
      std::vector<uint32_t> args;
      for (size_t i = 3; i < t.size(); ++i)
        args.push_back(where(t[i]));
      // The hook and event are plain ints, but the arguments went through where(), so they may be
      // names of places.
      raise(parse_int(t[1]), parse_int(t[2]), args);
    } else if (verb == "patch") {
      // Takes 1 to 4097 bytes, as the verb and the place use two of the 4099 tokens.
      arity(t, 3, 4099, "patch WHERE BYTE...");
      patch(where(t[1]), Tokens(t.begin() + 2, t.end()));
    } else {
      throw StepError{"unknown step '" + verb +
                      "' (image, load, init, move, put, view, event, patch, run, term, unload, "
                      "fail-after, fail-once, fail-never, redraw, trace, checkmem, colors, heap, echo)"};
    }
  }

  // min and max count the verb itself, so "run [ARG]" is 1 to 2.
  static void arity(const Tokens &t, size_t min, size_t max, const char *usage) {
    if (t.size() < min || t.size() > max)
      throw StepError{std::string("expected: ") + usage};
  }

  static bool on_off(const Tokens &t, const char *usage) {
    arity(t, 2, 2, usage);
    if (t[1] != "on" && t[1] != "off")
      throw StepError{std::string("expected: ") + usage};
    return t[1] == "on";
  }

  // Asks only that a module is loaded, not that init has run. The reference belongs to module_ and
  // must not be kept past an unload.
  const plugin_t &loaded() {
    if (!module_)
      throw StepError{"no module is loaded"};
    return module_->descriptor();
  }

  // A place (places.hpp): the image's functions are known once it is loaded.
  ea_t where(const std::string &text) {
    // Made once from the database as it is then; image() drops it so that it is made anew.
    if (!names_)
      names_ = std::make_unique<PlaceNames>(db_);
    std::string error;
    const std::optional<ea_t> ea = names_->resolve(text, error);
    if (!ea)
      throw StepError{error};
    return *ea;
  }

  void image(const std::string &relative) {
    if (image_loaded_)
      throw StepError{"an image is loaded already"};
    // The path is taken from the script's folder, not the current one; an absolute path replaces
    // the folder altogether.
    const std::filesystem::path path = std::filesystem::path(folder_) / relative;
    std::string error;
    if (!load_image(path.string(), relative, db_, options_.elf_loader, error))
      throw StepError{error};
    image_loaded_ = true;
    // An earlier step may have made the names from the empty database, and they would know none of
    // the image's functions.
    names_.reset();
  }

  void load() {
    if (module_)
      throw StepError{"a module is loaded already"};
    // Events are refused from then on too, so a new module could not be driven anyway.
    if (poisoned_)
      throw StepError{"the last module left handlers hooked: no other module may load"};
    std::string error;
    module_ = LoadedModule::load(options_.module_path, error);
    if (!module_)
      throw StepError{error};
    const plugin_t &d = module_->descriptor();
    char line[160];
    // A null name is printed as empty, since %s must not be given null. A name too long for the
    // buffer is cut short.
    std::snprintf(line, sizeof line, "loaded \"%s\", interface %d, flags 0x%x",
                  d.display_name ? d.display_name : "", d.interface_version, d.plugin_flags);
    out_ << line << "\n";
  }

  void unload() {
    if (!module_)
      throw StepError{"no module is loaded"};
    // Counted before the module goes: by now it should have unhooked its handlers itself.
    const size_t left = kernel_.handler_count(HT_DATABASE) + kernel_.handler_count(HT_VIEW);
    const bool unmapped = module_->unload();
    module_.reset();
    initialised_ = false;
    out_ << (unmapped ? "unloaded" : "unloaded, but the library stays mapped") << "\n";
    if (left != 0) {
      out_ << "the module left " << left << " handlers hooked\n";
      // Never cleared in this session: the kernel still holds handlers whose code may no longer be
      // mapped, and raising an event would call them.
      poisoned_ = true;
    }
  }

  void raise(int hook_type, int event, const std::vector<uint32_t> &args) {
    if (poisoned_)
      throw StepError{"handlers of an unloaded module are hooked: no event can be raised"};
    // The kernel takes exactly four arguments: missing ones are 0, and any past the fourth are
    // dropped.
    uint32_t a[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < args.size() && i < 4; ++i)
      a[i] = args[i];
    kernel_.raise(hook_type, event, a[0], a[1], a[2], a[3]);
  }

  // As a host does after patching: each changed byte, then event 35 with the
  // old value.
  void patch(ea_t ea, const Tokens &bytes) {
    // Bytes are checked one at a time, so "patch main 1 2 300" changes two bytes and raises their
    // events before 300 fails as above 0xFF.
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint32_t value = 0;
      if (!parse_u32(bytes[i], value) || value > 0xFF)
        throw StepError{"'" + bytes[i] + "' is no byte"};
      const ea_t at = ea + static_cast<ea_t>(i);
      const std::optional<uint8_t> old = db_.patch(at, static_cast<uint8_t>(value));
      // No old value means the address is not mapped: that is noted without an event, and the next
      // byte is still tried.
      if (!old) {
        kernel_.trace().add("patch " + hex(at) + " not mapped");
        continue;
      }
      char line[64];
      // Noted before the event is raised, so the line stands ahead of the host calls the handlers
      // make. The hook and event are spelled out in the text and must be kept in step with the
      // constants used below.
      std::snprintf(line, sizeof line, "raise 0 35 %s 0x%02x", hex(at).c_str(), *old);
      kernel_.trace().add(line);
      raise(HT_DATABASE, EV_BYTES_PATCHED, {at, *old});
    }
  }

  void colors() {
    const std::vector<std::pair<ea_t, bgcolor_t>> all = db_.colored();
    out_ << "colors " << all.size();
    if (printer_.counting) {
      // front() and back() need at least one entry, so with no colours only the count 0 is
      // printed.
      if (!all.empty())
        out_ << " " << hex(all.front().first) << ".." << hex(all.back().first);
    } else {
      for (const auto &[ea, color] : all) {
        char text[32];
        std::snprintf(text, sizeof text, " %s=0x%06x", hex(ea).c_str(), color);
        out_ << text;
      }
    }
    out_ << "\n";
  }

  const ReplayOptions &options_;
  std::string folder_;
  std::ostream &out_;
  TracePrinter printer_;
  HeapReport baseline_;
  Database db_;
  // Refers to db_ and so must be declared after it; module_ follows both and is destroyed before
  // them.
  Kernel kernel_{db_};
  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<PlaceNames> names_;  // of db_'s functions, made on first use
  bool image_loaded_ = false;
  bool initialised_ = false;
  bool poisoned_ = false;
};

}  // namespace

int replay_text(const std::string &name, const std::string &text, const std::string &folder,
                const ReplayOptions &options, std::ostream &out, std::ostream &err) {
  ReplaySession session(options, folder, out);
  // Returning false ends the replay at that line, so finish is not run after a failed step; the
  // session's destructor then lets go of the module.
  const bool replayed = for_each_line(text, [&](int number, const Tokens &tokens) {
    try {
      session.step(tokens);
      return true;
    } catch (const StepError &e) {
      // Puts the transcript out before the message, so the two stay in order when they share a
      // terminal.
      out.flush();
      err << name << ":" << number << ": " << e.reason << "\n";
      return false;
    }
  });
  if (!replayed)
    return 1;
  // These steps come from no script line, so the message says "at the end" instead of a number.
  try {
    session.finish();
  } catch (const StepError &e) {
    err << name << ": at the end: " << e.reason << "\n";
    return 1;
  }
  return 0;
}

int replay_script(const std::string &script_path, const ReplayOptions &options, std::ostream &out,
                  std::ostream &err) {
  // Binary, so that the bytes arrive as they are on Windows too.
  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    const std::string why = unreadable_reason(script_path);
    err << script_path << ": " << (why == "no such file" ? "no such script" : why) << "\n";
    return 1;
  }
  std::ostringstream text;
  // The whole script is read before the first step. An empty file gives empty text, and the replay
  // then goes straight to its end.
  text << in.rdbuf();
  const std::filesystem::path path(script_path);
  const std::string name = path.filename().string();
  // For "tests/a.in" the name is "a.in" and the folder "tests"; a bare file name gives an empty
  // folder, so images are then looked up from the current directory.
  return replay_text(name, text.str(), path.parent_path().string(), options, out, err);
}

// "a.in" gives "a.out" and "a.txt" gives "a.txt.out". The name must be longer than the suffix, so
// ".in" alone gives ".in.out".
std::string golden_path(const std::string &script_path) {
  const std::string suffix = ".in";
  if (script_path.size() > suffix.size() &&
      script_path.compare(script_path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return script_path.substr(0, script_path.size() - suffix.size()) + ".out";
  return script_path + ".out";
}

}  // namespace sim::app
