// The substitute host's kernel: what the host operations and _callui do, over
// one database, with every call recorded in order.
#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "database.hpp"
#include "heap.hpp"
#include "vantro.hpp"

namespace sim {

// The host operations that the kernel traces.
enum class HostOp {
  get_func,
  create_flow_chart,
  nextthat,
  set_item_color,
  hook,
  unhook,
  redraw_item,
  callui,
  checkmem,
};

// One line per host call, in call order, when recording is on; counts always.
// A host operation's line is formatted only when it is kept.
class Trace {
 public:
  bool recording = true;
  bool checkmem = false;  // vantro_checkmem runs once per destructor: off by default

  // Counts op and, when recording, keeps the line `op` + " " + rest().
  template <class Rest>
  void note(HostOp op, Rest &&rest) {
    ++op_counts_[static_cast<size_t>(op)];
    if (recording)
      lines_.push_back(std::string(op_name(op)) + " " + rest());
  }
  // Any other line; its first word is what it counts as.
  void add(std::string line);
  const std::vector<std::string> &lines() const { return lines_; }
  std::vector<std::string> take();
  // Calls per first word, for the words that occurred.
  std::map<std::string, size_t> counts() const;
  void clear();

  static const char *op_name(HostOp op);

 private:
  static constexpr size_t OP_COUNT = static_cast<size_t>(HostOp::checkmem) + 1;
  std::vector<std::string> lines_;
  size_t op_counts_[OP_COUNT] = {};
  std::map<std::string, size_t> other_counts_;
};

class Kernel {
 public:
  // The kernel that the host operations of this process reach; one at a time.
  explicit Kernel(Database &db);
  ~Kernel();
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;

  Database &db() { return db_; }
  Trace &trace() { return trace_; }
  Heap &heap() { return host_heap(); }

  // The view: where the cursor is, and whether request 40 offers a routine.
  ea_t cursor = NO_ADDRESS;
  bool offer_redraw = true;
  std::vector<std::string> messages;
  std::vector<ea_t> redraws;
  size_t checkmem_calls = 0;
  // How nextthat answers when no address below the bound qualifies: as the
  // interface says (NO_ADDRESS), or, to try a module against sloppy hosts, with
  // an address past the bound, or with the address it was given.
  enum class NotFound { no_address, past_bound, same_address };
  NotFound nextthat_not_found = NotFound::no_address;

  // Calls every handler of the hook type in registration order; a handler may
  // unhook itself or another during delivery.
  void raise(int hook_type, int event, ...);
  size_t handler_count(int hook_type) const;

  // What the host operations do.
  func_t *get_func(ea_t ea);
  int create_flow_chart(flow_chart_t *fc);
  ea_t nextthat(ea_t ea, ea_t maxea, testf_t *testf, void *ud);
  bool set_item_color(ea_t ea, bgcolor_t color);
  bool hook(int hook_type, hook_cb_t *cb, void *user_data);
  bool unhook(int hook_type, hook_cb_t *cb, void *user_data);
  intptr_t callui(int request, va_list args);
  void redraw_item(ea_t ea);
  int checkmem(const char *file, int line);

  static std::string function_name(const func_t *fn);

 private:
  struct Registration {
    int hook_type;
    hook_cb_t *cb;
    void *user_data;
    unsigned long id;
  };
  bool registered(unsigned long id) const;

  Database &db_;
  Trace trace_;
  std::vector<Registration> hooks_;
  unsigned long next_id_ = 1;
  Kernel *previous_;
};

Kernel *current_kernel();

std::string hex(ea_t ea);

}  // namespace sim
