/*
 * Answers the operations that a module calls on its host, working on one Database, and delivers
 * events to the callbacks hooked here. A Kernel makes itself the current one when constructed,
 * which is how free functions such as redraw_routine reach it. Control also runs the other way:
 * raise calls a handler, which may call back into the same kernel and change the hooks during
 * delivery. Messages and redraws pile up in the kernel until its user clears them.
 */
#include "kernel.hpp"

#include <algorithm>
#include <cstdio>

#include "gdl.hpp"

namespace sim {

namespace {
Kernel *g_current = nullptr;

std::string color_text(bgcolor_t color) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", color);
  return text;
}
}  // namespace

std::string hex(ea_t ea) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", ea);
  return text;
}

const char *Trace::op_name(HostOp op) {
  switch (op) {
    case HostOp::get_func: return "get_func";
    case HostOp::create_flow_chart: return "create_flow_chart";
    case HostOp::nextthat: return "nextthat";
    case HostOp::set_item_color: return "set_item_color";
    case HostOp::hook: return "hook_to_notification_point";
    case HostOp::unhook: return "unhook_from_notification_point";
    case HostOp::redraw_item: return "redraw_item";
    case HostOp::callui: return "callui";
    case HostOp::checkmem: return "vantro_checkmem";
  }
  return "?";
}

// The key is the text before the first space, or the whole line if it has none: "load a.bin"
// counts under load. Lines are counted even while recording is off.
void Trace::add(std::string line) {
  ++other_counts_[line.substr(0, line.find(' '))];
  if (recording)
    lines_.push_back(std::move(line));
}

std::vector<std::string> Trace::take() {
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

// Sums two tallies, one by HostOp and one by text: a name with 3 in one and 2 in the other answers
// 5. Operations never called are left out.
std::map<std::string, size_t> Trace::counts() const {
  std::map<std::string, size_t> all = other_counts_;
  for (size_t op = 0; op < OP_COUNT; ++op)
    if (op_counts_[op] != 0)
      all[op_name(static_cast<HostOp>(op))] += op_counts_[op];
  return all;
}

void Trace::clear() {
  lines_.clear();
  std::fill(std::begin(op_counts_), std::end(op_counts_), 0);
  other_counts_.clear();
}

Kernel *current_kernel() { return g_current; }

Kernel::Kernel(Database &db) : db_(db), previous_(g_current) { g_current = this; }

// Kernels must end in the reverse order of their construction. With A made before B, ending A
// first would let B's destructor make the ended A current again.
Kernel::~Kernel() { g_current = previous_; }

std::string Kernel::function_name(const func_t *fn) {
  if (fn == nullptr)
    return "null";
  return reinterpret_cast<const Function *>(fn)->name;
}

// The answer points at the database's own record under another type, not at a copy, which is why
// function_name can cast it back.
func_t *Kernel::get_func(ea_t ea) {
  const Function *fn = db_.function_at(ea);
  auto *record = reinterpret_cast<func_t *>(const_cast<Function *>(fn));
  trace_.note(HostOp::get_func, [&] { return hex(ea) + " -> " + function_name(record); });
  return record;
}

int Kernel::create_flow_chart(flow_chart_t *fc) {
  if (fc == nullptr) {
    trace_.note(HostOp::create_flow_chart, [] { return std::string("null -> 0"); });
    return 0;
  }
  // The chart names its function by a pointer the module holds: only one of
  // this database's records is read through.
  const Function *fn = db_.function_by_record(fc->function);
  const std::vector<BlockSpec> *chart = fn ? db_.chart_view(*fn, fc->flags) : nullptr;
  if (chart != nullptr) {
    // The module's destructor frees what is grown here.
    GivenToModule given;
    // Counts the blocks already in the chart, as the new ones are appended: 2 present and 3 built
    // make an answer of 5.
    fc->blocks.reserve(fc->blocks.size() + chart->size());
    // The loop variable hides the scope object of the same name, which still lives until the if
    // block closes.
    for (const BlockSpec &given : *chart) {
      fc->blocks.emplace_back();
      basic_block_t &block = fc->blocks.back();
      block.start = given.start;
      block.end = given.end;
      block.successors.assign(given.successors.begin(), given.successors.end());
    }
  }
  // From here on the GivenToModule scope is closed, so the trace's strings are not made for the
  // module.
  const int count = static_cast<int>(fc->blocks.size());
  trace_.note(HostOp::create_flow_chart, [&] {
    return function_name(fc->function) + " flags=" + std::to_string(fc->flags) + " -> " +
           std::to_string(count);
  });
  return count;
}

ea_t Kernel::nextthat(ea_t ea, ea_t maxea, testf_t *testf, void *ud) {
  ea_t found = testf != nullptr ? db_.next_that(ea, maxea, testf, ud) : NO_ADDRESS;
  // Keeps the sum below NO_ADDRESS: a bound of 0x401000 answers 0x401100, while one within 0x100
  // of NO_ADDRESS answers NO_ADDRESS - 1.
  if (found == NO_ADDRESS && nextthat_not_found == NotFound::past_bound)
    found = maxea < NO_ADDRESS - 0x100 ? maxea + 0x100 : NO_ADDRESS - 1;
  else if (found == NO_ADDRESS && nextthat_not_found == NotFound::same_address)
    found = ea;
  trace_.note(HostOp::nextthat, [&] { return hex(ea) + " " + hex(maxea) + " -> " + hex(found); });
  return found;
}

bool Kernel::set_item_color(ea_t ea, bgcolor_t color) {
  db_.set_color(ea, color);
  trace_.note(HostOp::set_item_color, [&] { return hex(ea) + " " + color_text(color); });
  return true;
}

bool Kernel::hook(int hook_type, hook_cb_t *cb, void *user_data) {
  const bool known = hook_type == HT_DATABASE || hook_type == HT_VIEW;
  if (known && cb != nullptr)
    hooks_.push_back(Registration{hook_type, cb, user_data, next_id_++});
  trace_.note(HostOp::hook, [&] {
    return std::to_string(hook_type) + " -> " + (known ? "true" : "false");
  });
  return known;
}

// Erases only the first entry that matches on all three values, so a callback hooked twice needs
// two calls.
bool Kernel::unhook(int hook_type, hook_cb_t *cb, void *user_data) {
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Registration &r) {
    return r.hook_type == hook_type && r.cb == cb && r.user_data == user_data;
  });
  const bool found = it != hooks_.end();
  if (found)
    hooks_.erase(it);
  trace_.note(HostOp::unhook, [&] {
    return std::to_string(hook_type) + " -> " + (found ? "true" : "false");
  });
  return found;
}

bool Kernel::registered(unsigned long id) const {
  return std::any_of(hooks_.begin(), hooks_.end(),
                     [id](const Registration &r) { return r.id == id; });
}

size_t Kernel::handler_count(int hook_type) const {
  return static_cast<size_t>(
      std::count_if(hooks_.begin(), hooks_.end(),
                    [hook_type](const Registration &r) { return r.hook_type == hook_type; }));
}

// Handlers may hook and unhook while they run, which would invalidate a walk over hooks_ itself.
// If A unhooks B and hooks C, B is skipped by its id and C waits for the next event.
void Kernel::raise(int hook_type, int event, ...) {
  // Deliver to a snapshot, skipping registrations removed on the way.
  std::vector<Registration> snapshot;
  for (const Registration &r : hooks_)
    if (r.hook_type == hook_type)
      snapshot.push_back(r);
  for (const Registration &r : snapshot) {
    if (!registered(r.id))
      continue;
    // Started afresh for each handler, because reading uses up a va_list and the next handler must
    // see the arguments from the first.
    va_list args;
    va_start(args, event);
    r.cb(r.user_data, event, args);
    va_end(args);
  }
}

namespace {
void redraw_routine(ea_t ea) {
  if (Kernel *k = current_kernel())
    k->redraw_item(ea);
}
}  // namespace

void Kernel::redraw_item(ea_t ea) {
  redraws.push_back(ea);
  trace_.note(HostOp::redraw_item, [&] { return hex(ea); });
}

intptr_t Kernel::callui(int request, va_list args) {
  switch (request) {
    case UI_GET_CURSOR: {
      ea_t *out = va_arg(args, ea_t *);
      if (out != nullptr)
        *out = cursor;
      trace_.note(HostOp::callui, [&] { return "10 -> " + hex(cursor); });
      return 1;
    }
    case UI_MESSAGE: {
      const int kind = va_arg(args, int);
      const char *format = va_arg(args, const char *);
      va_list *message_args = va_arg(args, va_list *);
      std::string text;
      if (format != nullptr && message_args != nullptr) {
        va_list copy;
        // vsnprintf uses up the list it reads, so it gets a copy and the caller's stays as it was.
        // Text beyond 1023 characters is cut off.
        va_copy(copy, *message_args);
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, copy);
        va_end(copy);
        text = buffer;
      }
      messages.push_back(text);
      trace_.note(HostOp::callui,
                  [&] { return "21 " + std::to_string(kind) + " \"" + text + "\""; });
      return 0;
    }
    case UI_GET_REDRAW_ITEM:
      trace_.note(HostOp::callui,
                  [&] { return std::string("40 -> ") + (offer_redraw ? "redraw_item" : "0"); });
      return offer_redraw ? reinterpret_cast<intptr_t>(&redraw_routine) : 0;
    default:
      trace_.note(HostOp::callui, [&] { return std::to_string(request) + " -> 0"; });
      return 0;
  }
}

// Calls are counted even when tracing them is switched off.
int Kernel::checkmem(const char *file, int line) {
  ++checkmem_calls;
  if (trace_.checkmem)
    trace_.note(HostOp::checkmem, [&] {
      return std::string(file ? file : "null") + " " + std::to_string(line);
    });
  return 0;
}

}  // namespace sim
