// The painter, the highlighter and the plug-in shell, driven by an event
// stream decoded from the fuzzer's bytes through a small recording host. A
// reference model of the module (the brute-force loop, the stale mark, the
// painted function and loop) says after every event which host calls the
// module must have made: whether it updated, which addresses it reset and
// painted in which order, and that every colour change was followed by its
// redraw request. The colours on the host's screen must then be the model's
// loop heads at the cursor of the last update.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "color_painter.hpp"
#include "gdl.hpp"
#include "loop_highlighter.hpp"
#include "loop_oracle.hpp"
#include "plugin.hpp"

namespace {

struct Block {
  ea_t start;
  ea_t end;
  std::vector<int> successors;
};

struct Function {
  ea_t start;
  ea_t end;
  std::vector<Block> blocks;
};

enum class Call { get_func, create_flow_chart, set_color, redraw, nextthat, message };

struct Record {
  Call call;
  ea_t ea;
  uint32_t value;  // colour, chart flags or block count
};

constexpr ea_t SPACE_START = 0x1000;
constexpr ea_t SPACE_END = 0x1400;

[[noreturn]] void fail(const char *what, ea_t ea = 0) {
  std::fprintf(stderr, "highlighter_fuzz: %s (0x%x)\n", what, ea);
  std::abort();
}

struct Host {
  std::deque<Function> functions;  // a func_t * is the address of one of these
  std::vector<flags_t> flags = std::vector<flags_t>(SPACE_END - SPACE_START, 0);
  ea_t cursor = NO_ADDRESS;
  bool offer_redraw = true;
  struct Hook {
    int type;
    hook_cb_t *cb;
    void *user_data;
  };
  std::vector<Hook> hooks;
  std::set<ea_t> painted;  // addresses with LOOP_COLOR on screen
  std::vector<Record> log;

  const Function *function_at(ea_t ea) const {
    for (const Function &fn : functions)
      if (fn.start <= ea && ea < fn.end)
        return &fn;
    return nullptr;
  }
  flags_t flags_at(ea_t ea) const {
    return ea >= SPACE_START && ea < SPACE_END ? flags[ea - SPACE_START] : 0;
  }

  void raise(int type, int event, ...) {
    const std::vector<Hook> snapshot = hooks;
    for (const Hook &h : snapshot) {
      if (h.type != type)
        continue;
      va_list args;
      va_start(args, event);
      h.cb(h.user_data, event, args);
      va_end(args);
    }
  }
};

Host *host = nullptr;

void redraw_routine(ea_t ea) { host->log.push_back({Call::redraw, ea, 0}); }

intptr_t dispatch_ui(int request, ...) {
  va_list args;
  va_start(args, request);
  intptr_t answer = 0;
  if (request == UI_GET_CURSOR) {
    ea_t *out = va_arg(args, ea_t *);
    *out = host->cursor;
    answer = 1;
  } else if (request == UI_GET_REDRAW_ITEM) {
    answer = host->offer_redraw ? reinterpret_cast<intptr_t>(&redraw_routine) : 0;
  } else if (request == UI_MESSAGE) {
    host->log.push_back({Call::message, 0, static_cast<uint32_t>(va_arg(args, int))});
  }
  va_end(args);
  return answer;
}

}  // namespace

extern "C" {
callui_t _callui = dispatch_ui;

func_t *get_func(ea_t ea) {
  host->log.push_back({Call::get_func, ea, 0});
  return reinterpret_cast<func_t *>(const_cast<Function *>(host->function_at(ea)));
}

int create_flow_chart(flow_chart_t *fc) {
  const auto *fn = reinterpret_cast<const Function *>(fc->function);
  if (!fc->blocks.empty())
    fail("the chart handed to the builder is not empty");
  for (const Block &b : fn->blocks) {
    fc->blocks.emplace_back();
    fc->blocks.back().start = b.start;
    fc->blocks.back().end = b.end;
    fc->blocks.back().successors.assign(b.successors.begin(), b.successors.end());
  }
  host->log.push_back({Call::create_flow_chart, fn->start, fc->flags});
  return static_cast<int>(fc->blocks.size());
}

ea_t nextthat(ea_t ea, ea_t maxea, testf_t *testf, void *ud) {
  host->log.push_back({Call::nextthat, ea, 0});
  for (ea_t a = ea + 1; a > ea && a < maxea; ++a)
    if (testf(host->flags_at(a), ud))
      return a;
  return NO_ADDRESS;
}

bool set_item_color(ea_t ea, bgcolor_t color) {
  host->log.push_back({Call::set_color, ea, color});
  if (color == DEFAULT_COLOR)
    host->painted.erase(ea);
  else if (color == LOOP_COLOR)
    host->painted.insert(ea);
  else
    fail("a colour other than the loop's and the default", ea);
  return true;
}

bool hook_to_notification_point(int type, hook_cb_t *cb, void *user_data) {
  host->hooks.push_back({type, cb, user_data});
  return true;
}

bool unhook_from_notification_point(int type, hook_cb_t *cb, void *user_data) {
  for (auto it = host->hooks.begin(); it != host->hooks.end(); ++it) {
    if (it->type == type && it->cb == cb && it->user_data == user_data) {
      host->hooks.erase(it);
      return true;
    }
  }
  return false;
}

int vantro_checkmem(const char *, int) { return 0; }
}

namespace {

class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// The painting of one block: its start, then every code head below its end.
std::vector<ea_t> heads(const Host &h, const Block &b) {
  std::vector<ea_t> out;
  if (!(b.start < b.end))
    return out;
  out.push_back(b.start);
  for (ea_t a = b.start + 1; a > b.start && a < b.end; ++a)
    if ((h.flags_at(a) & MS_CLASS) == FF_CODE)
      out.push_back(a);
  return out;
}

void fill_chart(const Function &fn, flow_chart_t &fc) {
  for (const Block &b : fn.blocks) {
    fc.blocks.emplace_back();
    fc.blocks.back().start = b.start;
    fc.blocks.back().end = b.end;
    fc.blocks.back().successors.assign(b.successors.begin(), b.successors.end());
  }
}

// What the module must do, event by event.
struct Model {
  ea_t last_cursor = NO_ADDRESS;
  bool stale = true;
  const Function *painted_function = nullptr;
  intset_t painted_loop;
  std::set<ea_t> on_screen;
  bool inited = false;
  bool redraw = false;

  // The host calls that one event must cause, colours and updates only.
  std::vector<Record> want;

  void erase() {
    for (ea_t ea : on_screen)
      want.push_back({Call::set_color, ea, DEFAULT_COLOR});
    on_screen.clear();
  }

  void update(const Host &h, ea_t ea) {
    stale = false;
    want.push_back({Call::get_func, ea, 0});
    const Function *fn = h.function_at(ea);
    if (fn == nullptr) {
      erase();
      painted_function = nullptr;
      return;
    }
    want.push_back({Call::create_flow_chart, fn->start, FC_NOEXT});
    flow_chart_t fc;
    fill_chart(*fn, fc);
    const intset_t loop = oracle::loop_at(fc, ea);
    if (fn == painted_function && loop == painted_loop)
      return;
    erase();
    for (int n : loop)
      for (ea_t a : heads(h, fn->blocks[n])) {
        want.push_back({Call::set_color, a, LOOP_COLOR});
        on_screen.insert(a);
      }
    painted_loop = loop;
    painted_function = fn;
  }
};

// The log of one event against the model: updates and colours in order, each
// colour change followed at once by its redraw request when there is a
// routine, and no redraw request otherwise.
void check(const Host &h, const Model &m) {
  std::vector<Record> seen;
  for (size_t i = 0; i < h.log.size(); ++i) {
    const Record &r = h.log[i];
    if (r.call == Call::set_color) {
      const bool redrawn = i + 1 < h.log.size() && h.log[i + 1].call == Call::redraw;
      if (redrawn != m.redraw)
        fail(m.redraw ? "a colour change without its redraw request"
                      : "a redraw request without a routine",
             r.ea);
      if (redrawn && h.log[i + 1].ea != r.ea)
        fail("the redraw request names another address", r.ea);
    } else if (r.call == Call::redraw && (i == 0 || h.log[i - 1].call != Call::set_color)) {
      fail("a redraw request without a colour change", r.ea);
    }
    if (r.call == Call::get_func || r.call == Call::create_flow_chart || r.call == Call::set_color)
      seen.push_back(r);
  }
  if (seen.size() != m.want.size())
    fail("another number of updates or colour changes than the model's", seen.size());
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].call != m.want[i].call || seen[i].ea != m.want[i].ea ||
        seen[i].value != m.want[i].value)
      fail("a host call differs from the model's", seen[i].ea);
  if (h.painted != m.on_screen)
    fail("the screen differs from the model's loop heads");
  if (std::set<ea_t>(colored_addresses.begin(), colored_addresses.end()) != h.painted)
    fail("the module's record differs from the screen");
}

void decode_world(Bytes &in, Host &h) {
  for (ea_t a = SPACE_START; a < SPACE_END; a += 8) {
    const uint8_t bits = in.next();
    for (int i = 0; i < 8; ++i) {
      static const flags_t kinds[] = {FF_CODE, FF_TAIL, FF_DATA, FF_UNK};
      h.flags[a - SPACE_START + i] = kinds[((bits >> i) & 1) ? 0 : 1 + (i % 3)];
    }
    if (a >= SPACE_START + 0x80)
      break;  // the rest: an instruction every 4 bytes
  }
  for (ea_t a = SPACE_START + 0x88; a < SPACE_END; ++a)
    h.flags[a - SPACE_START] = (a % 4 == 0) ? FF_CODE : FF_TAIL;

  const int functions = 1 + in.next() % 3;
  for (int f = 0; f < functions; ++f) {
    Function fn;
    fn.start = SPACE_START + 0x100 * f + (in.next() & 0x1c);
    fn.end = fn.start + 4 + in.next();
    const int count = in.next() % 12;
    for (int b = 0; b < count; ++b) {
      Block block;
      block.start = fn.start + (in.next() % (fn.end - fn.start + 8));
      const uint8_t length = in.next();
      block.end = length >= 0xFC ? block.start - 1 : block.start + length % 20;
      for (int s = in.next() % 4; s > 0; --s) {
        const uint8_t t = in.next();
        block.successors.push_back(t >= 0xF0 ? -1 - (t & 3) : t % (count + 1));
      }
      fn.blocks.push_back(block);
    }
    h.functions.push_back(fn);
  }
}

ea_t pick_address(Bytes &in, const Host &h) {
  const uint8_t kind = in.next();
  const uint8_t arg = in.next();
  if (kind < 0x10)
    return kind < 8 ? NO_ADDRESS : 0;
  if (kind < 0x40)
    return SPACE_START + arg * 4 + (kind & 3);
  std::vector<ea_t> starts;
  for (const Function &fn : h.functions)
    for (const Block &b : fn.blocks)
      starts.push_back(b.start + (kind & 3));
  return starts.empty() ? SPACE_START : starts[arg % starts.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Host h;
  host = &h;
  // The module as just loaded.
  last_cursor_address = NO_ADDRESS;
  colors_stale = true;
  colored_function = nullptr;
  colored_loop.clear();
  colored_addresses.clear();
  redraw_item = nullptr;

  Bytes in(data, size);
  decode_world(in, h);
  Model m;
  for (int events = 0; events < 200 && !in.empty(); ++events) {
    h.log.clear();
    m.want.clear();
    const uint8_t op = in.next();
    switch (op % 10) {
      case 0:
        if (!m.inited) {
          if (plugin_init() != PLUGIN_KEEP)
            fail("init answers other than 2");
          m.inited = true;
          m.redraw = m.redraw || h.offer_redraw;
        }
        break;
      case 1:
        if (m.inited) {
          plugin_term();
          m.erase();
          m.inited = false;
          if (!h.hooks.empty())
            fail("a handler stays registered after term");
        }
        break;
      case 2:
      case 3:
        h.cursor = pick_address(in, h);
        h.raise(HT_VIEW, EV_CURSOR_MOVED);
        if (m.inited && (h.cursor != m.last_cursor || m.stale)) {
          m.last_cursor = h.cursor;
          m.update(h, h.cursor);
        }
        break;
      case 4:
        h.cursor = pick_address(in, h);
        break;
      case 5:
        h.raise(HT_VIEW, EV_VIEW_ACTIVATED);
        if (m.inited)
          m.update(h, h.cursor);
        break;
      case 6: {
        const uint8_t which = in.next();
        const int event = 33 + which % 5;  // 33 and 37 are not address events
        const ea_t ea = (which & 0x80) ? m.last_cursor : pick_address(in, h);
        const int type = (which & 0x40) ? HT_VIEW : HT_DATABASE;
        h.raise(type, event, ea, static_cast<ea_t>(0));
        if (!m.inited)
          break;
        if (type == HT_DATABASE && event >= 34 && event <= 36 && ea == m.last_cursor)
          m.stale = true;
        if (type == HT_VIEW && event == EV_CURSOR_MOVED && (h.cursor != m.last_cursor || m.stale)) {
          m.last_cursor = h.cursor;
          m.update(h, h.cursor);
        }
        break;
      }
      case 7:
        plugin_run(in.next());
        if (h.log.size() != 1 || h.log[0].call != Call::message || h.log[0].value != MESSAGE_INFO)
          fail("run does more than show its message");
        break;
      case 8:
        h.offer_redraw = !h.offer_redraw;
        break;
      case 9: {
        // The host re-analyses a function: its edges change, its blocks stay.
        Function &fn = h.functions[in.next() % h.functions.size()];
        if (fn.blocks.empty())
          break;
        Block &b = fn.blocks[in.next() % fn.blocks.size()];
        const uint8_t t = in.next();
        if (t & 1)
          b.successors.clear();
        else
          b.successors.push_back(t % (fn.blocks.size() + 1));
        break;
      }
    }
    check(h, m);
  }
  if (m.inited) {
    plugin_term();
    if (!h.painted.empty())
      fail("term leaves colours on screen");
  }
  host = nullptr;
  return 0;
}
