// The painter, the highlighter and the plug-in shell, driven by an event
// stream decoded from the fuzzer's bytes through the substitute host's kernel.
// A reference model of the module (the brute-force loop, the stale mark, the
// painted function and loop) says after every event which host calls the
// module must have made: whether it updated, which addresses it reset and
// painted in which order, and that every colour change was followed by its
// redraw request. The colours in the host's database must then be the model's
// loop heads at the cursor of the last update.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "color_painter.hpp"
#include "database.hpp"
#include "fuzz_bytes.hpp"
#include "gdl.hpp"
#include "kernel.hpp"
#include "loop_highlighter.hpp"
#include "loop_oracle.hpp"
#include "plugin.hpp"

namespace {

constexpr ea_t SPACE_START = 0x1000;
constexpr ea_t SPACE_END = 0x1400;

[[noreturn]] void fail(const char *what, ea_t ea = 0) {
  std::fprintf(stderr, "highlighter_fuzz: %s (0x%x)\n", what, ea);
  std::abort();
}

[[noreturn]] void fail_line(const char *what, const std::string &line) {
  std::fprintf(stderr, "highlighter_fuzz: %s: %s\n", what, line.c_str());
  std::abort();
}

// One trace line of the kernel, reduced to what the model speaks of.
enum class Call { get_func, create_flow_chart, set_color, redraw, nextthat, message, other };

struct Record {
  Call call;
  ea_t ea;
  uint32_t value;     // colour, chart flags, message kind
  int function = -1;  // get_func's answer, the chart's function: fN is N, null is -1
  int blocks = -1;    // the chart's block count
};

bool operator==(const Record &a, const Record &b) {
  return a.call == b.call && a.ea == b.ea && a.value == b.value && a.function == b.function &&
         a.blocks == b.blocks;
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A function as the trace names it: fN, or null.
int function_number(const char *name, const char *line) {
  if (std::strcmp(name, "null") == 0)
    return -1;
  int n = -1;
  int used = 0;
  if (std::sscanf(name, "f%d%n", &n, &used) != 1 || name[used] != '\0' || n < 0)
    fail_line("a trace line naming an unknown function", line);
  return n;
}

// The trace formats of sim/kernel/kernel.cpp:
//   get_func 0x00001008 -> f0          create_flow_chart f0 flags=2 -> 3
//   set_item_color 0x00001008 0xc0ffff redraw_item 0x00001008
//   nextthat 0x00001008 0x00001010 -> 0x0000100c
//   callui 21 2 "text"
// Scanned without allocating: the trace is read after every event.
Record parse(const std::string &text) {
  const char *line = text.c_str();
  unsigned a = 0, b = 0, c = 0;
  int n = 0, used = 0;
  char name[16];
  if (starts_with(line, "get_func ")) {
    if (std::sscanf(line, "get_func 0x%x -> %15s%n", &a, name, &used) != 2 || line[used] != '\0')
      fail_line("a trace line in an unknown format", text);
    return {Call::get_func, a, 0, function_number(name, line)};
  }
  if (starts_with(line, "create_flow_chart ")) {
    if (std::sscanf(line, "create_flow_chart %15s flags=%u -> %d%n", name, &a, &n, &used) != 3 ||
        line[used] != '\0')
      fail_line("a trace line in an unknown format", text);
    return {Call::create_flow_chart, 0, a, function_number(name, line), n};
  }
  if (starts_with(line, "set_item_color ")) {
    if (std::sscanf(line, "set_item_color 0x%x 0x%x%n", &a, &b, &used) != 2 || line[used] != '\0')
      fail_line("a trace line in an unknown format", text);
    return {Call::set_color, a, b};
  }
  if (starts_with(line, "redraw_item ")) {
    if (std::sscanf(line, "redraw_item 0x%x%n", &a, &used) != 1 || line[used] != '\0')
      fail_line("a trace line in an unknown format", text);
    return {Call::redraw, a, 0};
  }
  if (starts_with(line, "nextthat ")) {
    if (std::sscanf(line, "nextthat 0x%x 0x%x -> 0x%x%n", &a, &b, &c, &used) != 3 ||
        line[used] != '\0')
      fail_line("a trace line in an unknown format", text);
    return {Call::nextthat, a, c};
  }
  if (starts_with(line, "callui 21 ")) {
    if (std::sscanf(line, "callui 21 %d", &n) != 1)
      fail_line("a trace line in an unknown format", text);
    return {Call::message, 0, static_cast<uint32_t>(n)};
  }
  return {Call::other, 0, 0};
}

// The functions of the world in the order they were decoded; the database
// keeps their addresses for its life, so these stay valid.
struct World {
  sim::Database db;
  std::vector<sim::Function *> functions;  // function N is named fN

  int number_of(const sim::Function *fn) const {
    for (size_t n = 0; n < functions.size(); ++n)
      if (functions[n] == fn)
        return static_cast<int>(n);
    return -1;
  }
};

const std::vector<sim::BlockSpec> &blocks_of(const sim::Function &fn) { return *fn.blocks; }

// The painting of one block: its start, then every code head below its end.
std::vector<ea_t> heads(const sim::Database &db, const sim::BlockSpec &b) {
  std::vector<ea_t> out;
  if (!(b.start < b.end))
    return out;
  out.push_back(b.start);
  for (ea_t a = b.start + 1; a > b.start && a < b.end; ++a)
    if ((db.flags(a) & MS_CLASS) == FF_CODE)
      out.push_back(a);
  return out;
}

void fill_chart(const sim::Function &fn, flow_chart_t &fc) {
  for (const sim::BlockSpec &b : blocks_of(fn)) {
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
  const sim::Function *painted_function = nullptr;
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

  void update(World &w, ea_t ea) {
    stale = false;
    // Which function contains ea is the host's answer (the one starting
    // highest where functions overlap), not the module's.
    const sim::Function *fn = w.db.function_at(ea);
    const int number = w.number_of(fn);
    want.push_back({Call::get_func, ea, 0, number});
    if (fn == nullptr) {
      erase();
      painted_function = nullptr;
      return;
    }
    // The builder appends to the chart it is handed: the count shows that
    // the module handed it an empty one.
    want.push_back(
        {Call::create_flow_chart, 0, FC_NOEXT, number, static_cast<int>(blocks_of(*fn).size())});
    flow_chart_t fc;
    fill_chart(*fn, fc);
    const intset_t loop = oracle::loop_at(fc, ea);
    if (fn == painted_function && loop == painted_loop)
      return;
    erase();
    for (int n : loop)
      for (ea_t a : heads(w.db, blocks_of(*fn)[n])) {
        want.push_back({Call::set_color, a, LOOP_COLOR});
        on_screen.insert(a);
      }
    painted_loop = loop;
    painted_function = fn;
  }
};

std::vector<Record> records(sim::Kernel &k) {
  std::vector<Record> log;
  log.reserve(k.trace().lines().size());
  for (const std::string &line : k.trace().lines())
    log.push_back(parse(line));
  return log;
}

// The addresses that the database shows in the loop's colour; no other colour
// than the loop's may be there.
std::set<ea_t> painted(const sim::Database &db) {
  std::set<ea_t> out;
  for (const auto &[ea, color] : db.colored()) {
    if (color != LOOP_COLOR)
      fail("a colour other than the loop's and the default", ea);
    out.insert(ea);
  }
  return out;
}

// The log of one event against the model: updates and colours in order, each
// colour change followed at once by its redraw request when there is a
// routine, and no redraw request otherwise.
void check(const World &w, const std::vector<Record> &log, const Model &m) {
  std::vector<Record> seen;
  for (size_t i = 0; i < log.size(); ++i) {
    const Record &r = log[i];
    if (r.call == Call::set_color) {
      if (r.value != LOOP_COLOR && r.value != DEFAULT_COLOR)
        fail("a colour other than the loop's and the default", r.ea);
      const bool redrawn = i + 1 < log.size() && log[i + 1].call == Call::redraw;
      if (redrawn != m.redraw)
        fail(m.redraw ? "a colour change without its redraw request"
                      : "a redraw request without a routine",
             r.ea);
      if (redrawn && log[i + 1].ea != r.ea)
        fail("the redraw request names another address", r.ea);
    } else if (r.call == Call::redraw && (i == 0 || log[i - 1].call != Call::set_color)) {
      fail("a redraw request without a colour change", r.ea);
    }
    if (r.call == Call::get_func || r.call == Call::create_flow_chart || r.call == Call::set_color)
      seen.push_back(r);
  }
  if (seen.size() != m.want.size())
    fail("another number of updates or colour changes than the model's", seen.size());
  for (size_t i = 0; i < seen.size(); ++i)
    if (!(seen[i] == m.want[i])) {
      if (seen[i].call == Call::create_flow_chart && m.want[i].call == Call::create_flow_chart &&
          seen[i].blocks != m.want[i].blocks)
        fail("the chart handed to the builder is not empty", seen[i].blocks);
      fail("a host call differs from the model's", seen[i].ea);
    }
  const std::set<ea_t> screen = painted(w.db);
  if (screen != m.on_screen)
    fail("the screen differs from the model's loop heads");
  if (std::set<ea_t>(colored_addresses.begin(), colored_addresses.end()) != screen)
    fail("the module's record differs from the screen");
}

void decode_world(Bytes &in, World &w) {
  sim::Database &db = w.db;
  db.add_segment("text", SPACE_START, std::vector<uint8_t>(SPACE_END - SPACE_START, 0x90), true);
  for (ea_t a = SPACE_START; a < SPACE_END; a += 8) {
    const uint8_t bits = in.next();
    for (int i = 0; i < 8; ++i) {
      static const flags_t kinds[] = {FF_CODE, FF_TAIL, FF_DATA, FF_UNK};
      db.set_flags(a + i, kinds[((bits >> i) & 1) ? 0 : 1 + (i % 3)]);
    }
    if (a >= SPACE_START + 0x80)
      break;  // the rest: an instruction every 4 bytes
  }
  for (ea_t a = SPACE_START + 0x88; a < SPACE_END; a += 4)
    db.mark_item(a, a + 4, FF_CODE);

  const int functions = 1 + in.next() % 3;
  for (int f = 0; f < functions; ++f) {
    const ea_t start = SPACE_START + 0x100 * f + (in.next() & 0x1c);
    const ea_t end = start + 4 + in.next();
    sim::Function &fn = db.add_function(start, end, "f" + std::to_string(f));
    std::vector<sim::BlockSpec> blocks;
    const int count = in.next() % 12;
    for (int b = 0; b < count; ++b) {
      sim::BlockSpec block;
      block.start = start + (in.next() % (end - start + 8));
      const uint8_t length = in.next();
      block.end = length >= 0xFC ? block.start - 1 : block.start + length % 20;
      for (int s = in.next() % 4; s > 0; --s) {
        const uint8_t t = in.next();
        block.successors.push_back(t >= 0xF0 ? -1 - (t & 3) : t % (count + 1));
      }
      blocks.push_back(block);
    }
    fn.blocks = std::move(blocks);
    w.functions.push_back(&fn);
  }
}

ea_t pick_address(Bytes &in, const World &w) {
  const uint8_t kind = in.next();
  const uint8_t arg = in.next();
  if (kind < 0x10)
    return kind < 8 ? NO_ADDRESS : 0;
  if (kind < 0x40)
    return SPACE_START + arg * 4 + (kind & 3);
  std::vector<ea_t> starts;
  for (const sim::Function *fn : w.functions)
    for (const sim::BlockSpec &b : blocks_of(*fn))
      starts.push_back(b.start + (kind & 3));
  return starts.empty() ? SPACE_START : starts[arg % starts.size()];
}

size_t handlers(const sim::Kernel &k) {
  return k.handler_count(HT_DATABASE) + k.handler_count(HT_VIEW);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World w;
  // The module as just loaded.
  last_cursor_address = NO_ADDRESS;
  colors_stale = true;
  colored_function = nullptr;
  colored_loop.clear();
  colored_addresses.clear();
  redraw_item = nullptr;

  Bytes in(data, size);
  decode_world(in, w);
  sim::Kernel kernel(w.db);
  Model m;
  for (int events = 0; events < 200 && !in.empty(); ++events) {
    kernel.trace().clear();
    m.want.clear();
    const uint8_t op = in.next();
    switch (op % 10) {
      case 0:
        if (!m.inited) {
          if (plugin_descriptor.init_entry() != PLUGIN_KEEP)
            fail("init answers other than 2");
          m.inited = true;
          m.redraw = m.redraw || kernel.offer_redraw;
        }
        break;
      case 1:
        if (m.inited) {
          plugin_descriptor.term_entry();
          m.erase();
          m.inited = false;
          if (handlers(kernel) != 0)
            fail("a handler stays registered after term");
        }
        break;
      case 2:
      case 3:
        kernel.cursor = pick_address(in, w);
        kernel.raise(HT_VIEW, EV_CURSOR_MOVED);
        if (m.inited && (kernel.cursor != m.last_cursor || m.stale)) {
          m.last_cursor = kernel.cursor;
          m.update(w, kernel.cursor);
        }
        break;
      case 4:
        kernel.cursor = pick_address(in, w);
        break;
      case 5:
        kernel.raise(HT_VIEW, EV_VIEW_ACTIVATED);
        if (m.inited)
          m.update(w, kernel.cursor);
        break;
      case 6: {
        const uint8_t which = in.next();
        const int event = 33 + which % 5;  // 33 and 37 are not address events
        const ea_t ea = (which & 0x80) ? m.last_cursor : pick_address(in, w);
        const int type = (which & 0x40) ? HT_VIEW : HT_DATABASE;
        kernel.raise(type, event, ea, static_cast<ea_t>(0));
        if (!m.inited)
          break;
        if (type == HT_DATABASE && event >= 34 && event <= 36 && ea == m.last_cursor)
          m.stale = true;
        if (type == HT_VIEW && event == EV_CURSOR_MOVED &&
            (kernel.cursor != m.last_cursor || m.stale)) {
          m.last_cursor = kernel.cursor;
          m.update(w, kernel.cursor);
        }
        break;
      }
      case 7: {
        const size_t messages = kernel.messages.size();
        plugin_descriptor.run_entry(in.next());
        const std::vector<Record> log = records(kernel);
        if (log.size() != 1 || log[0].call != Call::message || log[0].value != MESSAGE_INFO ||
            kernel.messages.size() != messages + 1)
          fail("run does more than show its message");
        break;
      }
      case 8:
        kernel.offer_redraw = !kernel.offer_redraw;
        break;
      case 9: {
        // The host re-analyses a function: its edges change, its blocks stay.
        sim::Function &fn = *w.functions[in.next() % w.functions.size()];
        std::vector<sim::BlockSpec> &blocks = *fn.blocks;
        if (blocks.empty())
          break;
        sim::BlockSpec &b = blocks[in.next() % blocks.size()];
        const uint8_t t = in.next();
        if (t & 1)
          b.successors.clear();
        else
          b.successors.push_back(t % (blocks.size() + 1));
        break;
      }
    }
    check(w, records(kernel), m);
  }
  if (m.inited) {
    plugin_descriptor.term_entry();
    if (!painted(w.db).empty())
      fail("term leaves colours on screen");
  }
  return 0;
}
