// The module's life in a host, for the commands that show it working: load and
// plugin_init at the start, events in between, plugin_term and unload at the
// end, then the heap's account of what the module left behind.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database.hpp"
#include "heap.hpp"
#include "kernel.hpp"
#include "module_loader.hpp"

namespace sim {

class HostSession {
 public:
  explicit HostSession(Database &db);
  ~HostSession();
  HostSession(const HostSession &) = delete;
  HostSession &operator=(const HostSession &) = delete;

  // Loads the module and runs plugin_init; false with a one-line error, also
  // when plugin_init declines to keep the module loaded.
  bool start(const std::string &module_path, std::string &error);
  const plugin_t &descriptor() const { return module_->descriptor(); }
  // Puts the cursor at ea and raises event 37.
  void move(ea_t ea);
  // The items painted now, ascending, with their colours.
  std::vector<std::pair<ea_t, bgcolor_t>> painted() const;
  std::set<ea_t> painted_addresses() const;
  // The module's messages since the last call.
  std::vector<std::string> take_messages();
  // plugin_term and unload; answers the heap report line.
  std::string stop();
  // After stop: the module unloaded, no module block left, no double or
  // foreign free.
  bool heap_clean() const { return clean_; }
  struct Leftover {
    size_t blocks = 0, bytes = 0, double_frees = 0, foreign_frees = 0;
    bool unloaded = true;
  };
  const Leftover &leftover() const { return leftover_; }
  // "heap after unload: module blocks left 0 (0 bytes), double frees 0,
  // foreign frees 0": the heap report of every command, stop's answer.
  static std::string heap_text(const Leftover &left);
  // What the module heap gained since baseline (unloaded left true).
  static Leftover leftover_since(const HeapReport &baseline);
  // The leftover as a JSON object.
  std::string leftover_json() const { return leftover_json(leftover_); }
  static std::string leftover_json(const Leftover &left);
  // Unloaded, no module block left, no double or foreign free.
  static bool is_clean(const Leftover &left);
  Kernel &kernel() { return kernel_; }

 private:
  Database &db_;
  Kernel kernel_;
  std::unique_ptr<LoadedModule> module_;
  HeapReport baseline_;
  bool clean_ = false;
  Leftover leftover_;
};

}  // namespace sim
