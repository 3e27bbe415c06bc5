// The real module in the substitute host for a long time: random event
// streams over the example program and over random charts, with the painting
// checked against brute force after every event, and load-init-term-unload
// cycles with the host heap checked after each. Bounded in count and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database.hpp"
#include "heap.hpp"
#include "kernel.hpp"
#include "module_loader.hpp"

#ifdef EXAMPLE_PATH
#include "elf_database.hpp"
#include "image_file.hpp"
#endif

namespace {

constexpr bgcolor_t LOOP_COLOR = 0xC0FFFF;
constexpr size_t EVENTS_PER_DATABASE = 500000;

// Each stream stops at its count of events or after this long, whichever
// comes first (SOAK_SECONDS overrides): a sanitizer build runs fewer events.
double seconds_per_stream() {
  const char *given = std::getenv("SOAK_SECONDS");
  return given != nullptr ? std::atof(given) : 60.0;
}

// The loop around ea read straight off the definition: blocks reachable from
// the cursor block and reaching it back, by plain searches.
std::set<int> brute_force_loop(const std::vector<sim::BlockSpec> &blocks, ea_t ea) {
  const int count = static_cast<int>(blocks.size());
  int cursor = -1;
  for (int i = 0; i < count && cursor < 0; ++i)
    if (blocks[i].start <= ea && ea < blocks[i].end)
      cursor = i;
  if (cursor < 0)
    return {};
  std::vector<std::vector<int>> forward(count), backward(count);
  for (int b = 0; b < count; ++b)
    for (int t : blocks[b].successors)
      if (t >= 0 && t < count) {
        forward[b].push_back(t);
        backward[t].push_back(b);
      }
  auto search = [&](const std::vector<std::vector<int>> &edges) {
    std::set<int> seen{cursor};
    std::vector<int> work{cursor};
    while (!work.empty()) {
      const int b = work.back();
      work.pop_back();
      for (int t : edges[b])
        if (seen.insert(t).second)
          work.push_back(t);
    }
    return seen;
  };
  const std::set<int> reachable = search(forward), reaching = search(backward);
  std::set<int> loop;
  for (int b : reachable)
    if (reaching.count(b))
      loop.insert(b);
  const auto &own = blocks[cursor].successors;
  if (loop.size() == 1 && std::find(own.begin(), own.end(), cursor) == own.end())
    loop.clear();
  return loop;
}

// A random program: instructions of 1 to 7 bytes with a data item now and
// then, and functions whose charts are cut from their ranges, with
// fall-through and jump edges, self-edges, a successor outside the chart now
// and then, and overlapping or empty extra blocks.
void fill_random(sim::Database &db, unsigned seed) {
  std::mt19937 random(seed);
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const ea_t base = 0x10000, size = 0x20000;
  db.add_segment("text", base, std::vector<uint8_t>(size, 0x90), true);
  for (ea_t ea = base; ea < base + size;) {
    const ea_t end = std::min<ea_t>(ea + 1 + below(7), base + size);
    db.mark_item(ea, end, below(16) == 0 ? FF_DATA : FF_CODE);
    ea = end;
  }
  ea_t at = base + 0x40;
  for (int f = 0; at + 0x600 < base + size; ++f) {
    const ea_t fn_size = 0x40 + below(0x500);
    sim::Function &fn = db.add_function(at, at + fn_size, "f" + std::to_string(f));
    const int count = 1 + static_cast<int>(below(24));
    std::set<ea_t> cuts{at, at + fn_size};
    while (static_cast<int>(cuts.size()) < count + 1)
      cuts.insert(at + 1 + below(fn_size - 1));
    std::vector<sim::BlockSpec> blocks;
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it)
      blocks.push_back({*it, *std::next(it), {}});
    const int n = static_cast<int>(blocks.size());
    for (int b = 0; b < n; ++b) {
      std::vector<int> &next = blocks[b].successors;
      if (b + 1 < n && below(10) < 7)
        next.push_back(b + 1);
      if (below(2) == 0)
        next.push_back(static_cast<int>(below(n)));
      if (below(50) == 0)
        next.push_back(below(2) ? -1 : n);
    }
    if (below(20) == 0) {
      const ea_t start = at + below(fn_size);
      blocks.push_back({start, start + below(16), {static_cast<int>(below(n + 1))}});
    }
    fn.blocks = std::move(blocks);
    at += fn_size + below(0x40);
  }
}

// The real module loaded into a kernel over one database, with what the
// painting must be at every cursor, worked out once per address.
class Soak {
 public:
  explicit Soak(sim::Database &db) : db_(db), kernel_(db) { kernel_.trace().recording = false; }

  bool load(std::string &error) {
    module_ = sim::LoadedModule::load(MODULE_PATH, error);
    return module_ != nullptr;
  }
  const plugin_t &entries() const { return module_->descriptor(); }
  bool unload() { return module_->unload(); }
  sim::Kernel &kernel() { return kernel_; }

  // Addresses worth putting the cursor on: in, at and just past every block,
  // inside and outside every function, and the odd ones.
  std::vector<ea_t> cursor_pool(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<ea_t> pool{NO_ADDRESS, 0};
    ea_t highest = 0;
    for (const sim::Function &fn : db_.functions()) {
      for (const sim::BlockSpec &b : db_.chart_of(fn, FC_NOEXT)) {
        pool.insert(pool.end(), {b.start, b.start + 1, b.end - 1, b.end});
        if (b.end > b.start)
          pool.push_back(b.start + static_cast<ea_t>(random() % (b.end - b.start)));
      }
      pool.push_back(fn.end);
      highest = std::max(highest, fn.end);
    }
    for (int i = 0; i < 64; ++i)
      pool.push_back(static_cast<ea_t>(random() % (highest + 0x1000)));
    return pool;
  }

  // Heads of the loop around ea: each loop block's first address and every
  // instruction head after it below its end.
  const std::set<ea_t> &painting_at(ea_t ea) {
    auto known = painting_.find(ea);
    if (known != painting_.end())
      return known->second;
    std::set<ea_t> &heads = painting_[ea];
    const sim::Function *fn = db_.function_at(ea);
    if (fn == nullptr)
      return heads;
    const std::vector<sim::BlockSpec> blocks = db_.chart_of(*fn, FC_NOEXT);
    for (int n : brute_force_loop(blocks, ea)) {
      const sim::BlockSpec &b = blocks[n];
      if (!(b.start < b.end))
        continue;
      heads.insert(b.start);
      for (ea_t a = b.start + 1; a < b.end; ++a)
        if ((db_.flags(a) & MS_CLASS) == FF_CODE)
          heads.insert(a);
    }
    return heads;
  }

  size_t updates() {
    const auto &counts = kernel_.trace().counts();
    auto it = counts.find("get_func");
    return it == counts.end() ? 0 : it->second;
  }

  // Whether the colours on screen are exactly the given heads.
  bool painted(const std::set<ea_t> &heads) const {
    const auto colors = db_.colored();
    if (colors.size() != heads.size())
      return false;
    auto want = heads.begin();
    for (const auto &[ea, color] : colors)
      if (color != LOOP_COLOR || ea != *want++)
        return false;
    return true;
  }

 private:
  sim::Database &db_;
  sim::Kernel kernel_;
  std::unique_ptr<sim::LoadedModule> module_;
  std::unordered_map<ea_t, std::set<ea_t>> painting_;
};

struct StreamResult {
  size_t events = 0;
  size_t updates = 0;
};

// A random stream of cursor moves, cursor placements without an event,
// address events, event 14 and run; after every event the module must have
// updated exactly when its cursor rule says so, the screen must show the loop
// heads at the cursor of the last update, and the host heap must have seen no
// double or foreign free.
void run_stream(sim::Database &db, unsigned seed, StreamResult &result) {
  sim::Heap &heap = sim::host_heap();
  const sim::HeapReport before = heap.report();
  Soak soak(db);
  std::string error;
  ASSERT_TRUE(soak.load(error)) << error;
  sim::Kernel &kernel = soak.kernel();
  const std::vector<ea_t> pool = soak.cursor_pool(seed);
  std::mt19937 random(seed);

  ASSERT_EQ(soak.entries().init_entry(), 2);
  ea_t last_cursor = NO_ADDRESS, painted_for = NO_ADDRESS;
  bool stale = true, any_update = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds_per_stream());
  for (size_t i = 0; i < EVENTS_PER_DATABASE; ++i) {
    if (i % 4096 == 0 && std::chrono::steady_clock::now() > deadline)
      break;
    const size_t updates_before = soak.updates();
    bool should_update = false;
    const unsigned op = random() % 100;
    const char *what = "";
    if (op < 55) {
      what = "move";
      kernel.cursor = pool[random() % pool.size()];
      kernel.raise(HT_VIEW, EV_CURSOR_MOVED);
      should_update = kernel.cursor != last_cursor || stale;
      if (should_update)
        last_cursor = kernel.cursor;
    } else if (op < 65) {
      what = "same place";
      kernel.raise(HT_VIEW, EV_CURSOR_MOVED);
      should_update = kernel.cursor != last_cursor || stale;
      if (should_update)
        last_cursor = kernel.cursor;
    } else if (op < 75) {
      what = "put";
      kernel.cursor = pool[random() % pool.size()];
    } else if (op < 83) {
      what = "event 14";
      kernel.raise(HT_VIEW, EV_VIEW_ACTIVATED);
      should_update = true;
    } else if (op < 98) {
      what = "address event";
      const int event = EV_ITEM_REDEFINED + static_cast<int>(random() % 3);
      const ea_t ea = random() % 2 ? last_cursor : pool[random() % pool.size()];
      kernel.raise(HT_DATABASE, event, ea, static_cast<ea_t>(0));
      stale = stale || ea == last_cursor;
    } else {
      what = "run";
      soak.entries().run_entry(0);
      kernel.messages.clear();
    }
    kernel.redraws.clear();
    const bool updated = soak.updates() != updates_before;
    ASSERT_EQ(updated, should_update)
        << "event " << i << " (" << what << ") at " << sim::hex(kernel.cursor);
    if (updated) {
      stale = false;
      any_update = true;
      painted_for = kernel.cursor;
      ++result.updates;
    }
    static const std::set<ea_t> nothing;
    ASSERT_TRUE(soak.painted(any_update ? soak.painting_at(painted_for) : nothing))
        << "event " << i << " (" << what << "): the screen is not the loop at "
        << sim::hex(painted_for);
    const sim::HeapReport &now = heap.report();
    ASSERT_EQ(now.double_frees, before.double_frees) << "event " << i;
    ASSERT_EQ(now.foreign_frees, before.foreign_frees) << "event " << i;
    ++result.events;
  }
  soak.entries().term_entry();
  EXPECT_TRUE(db.colored_count() == 0);
  EXPECT_TRUE(soak.unload());
  EXPECT_EQ(heap.report().live_module.blocks, before.live_module.blocks) << heap.describe();
  EXPECT_EQ(heap.report().live_module.bytes, before.live_module.bytes);
}

TEST(Soak, RandomEventsOverRandomCharts) {
  sim::Database db;
  fill_random(db, 20240611);
  StreamResult result;
  run_stream(db, 7, result);
  std::printf("random charts: %zu functions, %zu events, %zu updates\n", db.functions().size(),
              result.events, result.updates);
  EXPECT_GT(result.updates, 0u);
}

#ifdef EXAMPLE_PATH
TEST(Soak, RandomEventsOverTheExample) {
  sim::Database db;
  std::string error;
  ASSERT_TRUE(sim::app::load_image(EXAMPLE_PATH, EXAMPLE_PATH, db, sim::app::elf_loader(), error))
      << error;
  StreamResult result;
  run_stream(db, 11, result);
  std::printf("example: %zu functions, %zu events, %zu updates\n", db.functions().size(),
              result.events, result.updates);
  EXPECT_GT(result.updates, 0u);
}
#endif

// Load, init, a few events, term, unload, a thousand times: after every cycle
// the module has left no block in the host heap and freed nothing twice.
TEST(Soak, ThousandLoadCycles) {
  sim::Database db;
  fill_random(db, 99);
  sim::Kernel kernel(db);
  kernel.trace().recording = false;
  sim::Heap &heap = sim::host_heap();
  const sim::HeapReport before = heap.report();
  const ea_t cursors[] = {0x10040, 0x10100, 0x10400, 0x11000, NO_ADDRESS};
  for (int cycle = 0; cycle < 1000; ++cycle) {
    std::string error;
    auto module = sim::LoadedModule::load(MODULE_PATH, error);
    ASSERT_NE(module, nullptr) << "cycle " << cycle << ": " << error;
    ASSERT_EQ(module->descriptor().init_entry(), 2) << "cycle " << cycle;
    for (int step = 0; step < 3; ++step) {
      kernel.cursor = cursors[(cycle + step) % 5];
      kernel.raise(HT_VIEW, step == 2 ? EV_VIEW_ACTIVATED : EV_CURSOR_MOVED);
    }
    module->descriptor().term_entry();
    kernel.redraws.clear();
    ASSERT_TRUE(db.colored_count() == 0) << "cycle " << cycle;
    ASSERT_TRUE(module->unload()) << "cycle " << cycle << ": the module stays mapped";
    module.reset();
    const sim::HeapReport &now = heap.report();
    ASSERT_EQ(now.live_module.blocks, before.live_module.blocks)
        << "cycle " << cycle << ": " << heap.describe();
    ASSERT_EQ(now.live_module.bytes, before.live_module.bytes) << "cycle " << cycle;
    ASSERT_EQ(now.double_frees, before.double_frees) << "cycle " << cycle;
    ASSERT_EQ(now.foreign_frees, before.foreign_frees) << "cycle " << cycle;
  }
  EXPECT_EQ(kernel.handler_count(HT_VIEW) + kernel.handler_count(HT_DATABASE), 0u);
}

}  // namespace
