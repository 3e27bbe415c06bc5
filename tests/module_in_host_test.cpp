// The real module, loaded with dlopen by a host that exports the host
// operations from its own executable, driven with events.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "database.hpp"
#include "kernel.hpp"
#include "module_loader.hpp"

namespace {

using Lines = std::vector<std::string>;

// f: an outer loop 1..4 with an inner loop 2..3, entered from 0 and left to 5.
// g and h: the same shape, a self-loop at block 1.
// Instruction heads every 4 bytes, except that f's block 1 starts on an
// unexplored byte and block 3 ends in a data item.
void fill(sim::Database &db) {
  db.add_segment("text", 0x1000, std::vector<uint8_t>(0x3000, 0x90), true);
  for (ea_t ea = 0x1000; ea < 0x4000; ea += 4)
    db.mark_item(ea, ea + 4, FF_CODE);
  // Must follow the loop that marks everything as code, since these two lines override it. As a
  // result 0x1008 is expected to be painted as its block's start even though it is unexplored,
  // while the data at 0x101c is skipped.
  db.set_flags(0x1008, FF_UNK);
  db.mark_item(0x101c, 0x1020, FF_DATA);
  sim::Function &f = db.add_function(0x1000, 0x1030, "f");
  // The edge 3 to 4 leaves the inner loop and 4 to 1 closes the outer one, so blocks 1 to 4 can
  // all reach one another and the same set is expected from any of them.
  f.blocks = std::vector<sim::BlockSpec>{{0x1000, 0x1008, {1}},    {0x1008, 0x1010, {2}},
                                         {0x1010, 0x1018, {3, 2}}, {0x1018, 0x1020, {2, 4}},
                                         {0x1020, 0x1028, {1, 5}}, {0x1028, 0x1030, {}}};
  for (auto [start, name] : {std::pair<ea_t, const char *>{0x2000, "g"}, {0x3000, "h"}}) {
    sim::Function &fn = db.add_function(start, start + 0x10, name);
    // g and h share block numbers and differ only in addresses, so a loop cannot be recognised as
    // already painted by its block numbers alone.
    fn.blocks = std::vector<sim::BlockSpec>{
        {start, start + 4, {1}}, {start + 4, start + 0xc, {1, 2}}, {start + 0xc, start + 0x10, {}}};
  }
}

std::string hex(ea_t ea) { return sim::hex(ea); }

// Keeps the order of the parts, since the traces are compared line by line.
Lines cat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

Lines cursor_request(ea_t cursor) { return {"callui 10 -> " + hex(cursor)}; }

Lines chart_of(ea_t ea, const char *fn, int blocks) {
  return {"get_func " + hex(ea) + " -> " + fn,
          "create_flow_chart " + std::string(fn) + " flags=2 -> " + std::to_string(blocks)};
}

// Painting one block: colour, redraw and the step to the next head, per head.
Lines painted(std::vector<ea_t> heads, ea_t end, bool redraw = true) {
  Lines lines;
  for (size_t i = 0; i < heads.size(); ++i) {
    lines.push_back("set_item_color " + hex(heads[i]) + " 0xc0ffff");
    if (redraw)
      lines.push_back("redraw_item " + hex(heads[i]));
    // The last head of a block expects NO_ADDRESS. For heads 0x1018 and end 0x1020 the walk asks
    // once and gets nothing, because the only other item there is data.
    const ea_t next = i + 1 < heads.size() ? heads[i + 1] : NO_ADDRESS;
    lines.push_back("nextthat " + hex(heads[i]) + " " + hex(end) + " -> " + hex(next));
  }
  return lines;
}

// No nextthat lines are expected here: erasing goes over addresses already painted, without
// walking the blocks again.
Lines erased(std::vector<ea_t> addresses) {
  Lines lines;
  for (ea_t ea : addresses) {
    lines.push_back("set_item_color " + hex(ea) + " 0xffffffff");
    lines.push_back("redraw_item " + hex(ea));
  }
  return lines;
}

const Lines f_loop_painted =
    cat({painted({0x1008, 0x100c}, 0x1010), painted({0x1010, 0x1014}, 0x1018),
         painted({0x1018}, 0x1020), painted({0x1020, 0x1024}, 0x1028)});
// Has to list the same heads as f_loop_painted, in ascending order, because erasures are expected
// in that order. 0x101c is absent from both.
const std::vector<ea_t> f_loop_heads = {0x1008, 0x100c, 0x1010, 0x1014, 0x1018, 0x1020, 0x1024};

class ModuleHost {
 public:
  ModuleHost() { fill(db); }

  // Must succeed before a step of init, term or run, which use the module pointer unchecked. On
  // failure the reason is left in error.
  bool load() {
    module = sim::LoadedModule::load(MODULE_PATH, error);
    return module != nullptr;
  }

  // One step of an event script; answers the host calls it caused.
  Lines step(const std::string &what) {
    // Drops whatever earlier steps logged, so the answer holds this step's calls alone.
    kernel.trace().clear();
    // "move 0x1014" splits into "move" and "0x1014". With no space, as in "init", find gives npos,
    // the verb is the whole text and arg stays empty.
    const std::string verb = what.substr(0, what.find(' '));
    const std::string arg = what.size() > verb.size() ? what.substr(verb.size() + 1) : "";
    if (verb == "init") {
      init_answer = module->descriptor().init_entry();
    } else if (verb == "term") {
      module->descriptor().term_entry();
    } else if (verb == "run") {
      module->descriptor().run_entry(std::stoi(arg));
    } else if (verb == "move") {  // the cursor moves to arg: event 37
      // Base 0 lets the 0x prefix choose hexadecimal; without the prefix the digits would be read
      // as decimal.
      kernel.cursor = static_cast<ea_t>(std::stoul(arg, nullptr, 0));
      kernel.raise(HT_VIEW, EV_CURSOR_MOVED);
    } else if (verb == "put") {  // the cursor is at arg, no event yet
      kernel.cursor = static_cast<ea_t>(std::stoul(arg, nullptr, 0));
    } else if (verb == "view") {  // event 14
      kernel.raise(HT_VIEW, EV_VIEW_ACTIVATED);
    } else if (verb == "event") {  // "event HOOK NUMBER ADDRESS"
      int hook = 0, event = 0;
      unsigned ea = 0;
      // Hook and event are decimal but the address is hexadecimal even without a prefix, unlike in
      // move and put: "event 0 34 1010" names 0x1010.
      sscanf(arg.c_str(), "%d %d %x", &hook, &event, &ea);
      kernel.raise(hook, event, static_cast<ea_t>(ea), static_cast<ea_t>(0));
    } else if (verb == "noredraw") {
      // Has to come before init in a script, because init is when the module asks for the redraw
      // routine with request 40.
      kernel.offer_redraw = false;
    } else {
      ADD_FAILURE() << "unknown step " << what;
    }
    return kernel.trace().take();
  }

  // Returns only the last step's calls; the earlier steps just bring the module into the state
  // under test.
  Lines run(const std::vector<std::string> &steps) {
    Lines last;
    for (const std::string &s : steps)
      last = step(s);
    return last;
  }

  std::set<ea_t> painted_addresses() const {
    std::set<ea_t> painted;
    // Filters by the loop colour, so an address that holds any other colour value does not count
    // as painted.
    for (auto [ea, color] : db.colored())
      if (color == 0xC0FFFF)
        painted.insert(ea);
    return painted;
  }

  // The order of these members matters: kernel is constructed from db, and destruction in reverse
  // order drops module before the kernel and database that it works on.
  sim::Database db;
  sim::Kernel kernel{db};
  std::unique_ptr<sim::LoadedModule> module;
  std::string error;
  // Starts at a value other than the expected 2, so a missing init call shows up.
  int init_answer = -1;
};

TEST(ModuleInHost, DescriptorAndInit) {
  ModuleHost host;
  ASSERT_TRUE(host.load()) << host.error;
  const plugin_t &d = host.module->descriptor();
  EXPECT_EQ(d.interface_version, 76);
  EXPECT_EQ(d.plugin_flags, 0x10);
  EXPECT_NE(d.init_entry, nullptr);
  EXPECT_NE(d.term_entry, nullptr);
  EXPECT_NE(d.run_entry, nullptr);
  EXPECT_EQ(d.aux_text_1, nullptr);
  EXPECT_EQ(d.aux_text_2, nullptr);
  EXPECT_STREQ(d.display_name, "Colorize loops");
  EXPECT_EQ(d.aux_text_3, nullptr);
  // The redraw routine is requested before either hook is set, and hook 0 comes before hook 1.
  EXPECT_EQ(host.step("init"),
            (Lines{"callui 40 -> redraw_item", "hook_to_notification_point 0 -> true",
                   "hook_to_notification_point 1 -> true"}));
  EXPECT_EQ(host.init_answer, 2);
}

// Event scripts and the host calls that their last step must cause. Each
// script runs on a freshly loaded module.
TEST(ModuleInHost, EventScripts) {
  struct Case {
    const char *name;
    std::vector<std::string> steps;
    // Compared whole, so an extra, missing or reordered host call fails the case. An empty list
    // means that the last step must cause no calls.
    Lines want;
  };
  // Three outcomes of event 37 recur. With an unchanged cursor and no stale mark, only the cursor
  // request appears. With a new cursor in the same loop, a chart is built but nothing is painted.
  // With another loop or none, the old heads are erased before new ones are painted. An event 34,
  // 35 or 36 on hook 0 sets the stale mark only if it names the last cursor: after "move 0x1014",
  // address 1014 forces a new chart and 1010 does not.
  const Case cases[] = {
      {"nothing painted before the first view event", {"init", "event 0 34 1010"}, {}},
      {"first event 37 recomputes at NO_ADDRESS",
       {"init", "move 0xffffffff"},
       {"callui 10 -> 0xffffffff", "get_func 0xffffffff -> null"}},
      {"first event 37 outside every loop",
       {"init", "move 0x1000"},
       cat({cursor_request(0x1000), chart_of(0x1000, "f", 6)})},
      {"painting: per block, per head: colour, redraw, nextthat",
       {"init", "move 0x1014"},
       cat({cursor_request(0x1014), chart_of(0x1014, "f", 6), f_loop_painted})},
      {"second event 37 at the same cursor",
       {"init", "move 0x1014", "move 0x1014"},
       cursor_request(0x1014)},
      {"moving within a loop",
       {"init", "move 0x1014", "move 0x1010"},
       cat({cursor_request(0x1010), chart_of(0x1010, "f", 6)})},
      {"from the inner loop to the enclosing one",
       {"init", "move 0x1018", "move 0x1020"},
       cat({cursor_request(0x1020), chart_of(0x1020, "f", 6)})},
      {"leaving a loop erases in ascending order",
       {"init", "move 0x1014", "move 0x1028"},
       cat({cursor_request(0x1028), chart_of(0x1028, "f", 6), erased(f_loop_heads)})},
      {"address event naming the last cursor",
       {"init", "move 0x1014", "event 0 35 1014", "move 0x1014"},
       cat({cursor_request(0x1014), chart_of(0x1014, "f", 6)})},
      {"address event naming another address in the loop",
       {"init", "move 0x1014", "event 0 36 1010", "move 0x1014"},
       cursor_request(0x1014)},
      {"events other than 34, 35, 36 are ignored",
       {"init", "move 0x1014", "event 0 33 1014", "event 1 36 1014", "move 0x1014"},
       cursor_request(0x1014)},
      {"several address events, one recomputation",
       {"init", "move 0x1014", "event 0 34 1014", "event 0 35 1014", "event 0 36 1014",
        "move 0x1014", "move 0x1014"},
       cursor_request(0x1014)},
      {"address event before any event 37 is compared with NO_ADDRESS",
       {"init", "move 0xffffffff", "event 0 34 ffffffff", "move 0xffffffff"},
       {"callui 10 -> 0xffffffff", "get_func 0xffffffff -> null"}},
      {"event 14 recomputes at an unmoved cursor",
       {"init", "move 0x1014", "view"},
       cat({cursor_request(0x1014), chart_of(0x1014, "f", 6)})},
      {"event 14 leaves last_cursor_address",
       {"init", "move 0x1014", "put 0x1028", "view", "move 0x1028"},
       cat({cursor_request(0x1028), chart_of(0x1028, "f", 6)})},
      {"event 14 consumes the stale mark",
       {"init", "move 0x1014", "event 0 34 1014", "view", "move 0x1014"},
       cursor_request(0x1014)},
      {"another function whose loop has equal block numbers",
       {"init", "move 0x2004", "move 0x3008"},
       cat({cursor_request(0x3008), chart_of(0x3008, "h", 3), erased({0x2004, 0x2008}),
            painted({0x3004, 0x3008}, 0x300c)})},
      {"no function: erase, no chart",
       {"init", "move 0x1014", "move 0x5000"},
       cat({cursor_request(0x5000), {"get_func 0x00005000 -> null"}, erased(f_loop_heads)})},
      {"back from no function repaints the same loop",
       {"init", "move 0x1014", "move 0x5000", "move 0x1010"},
       cat({cursor_request(0x1010), chart_of(0x1010, "f", 6), f_loop_painted})},
      {"run shows its message and nothing else",
       {"init", "move 0x1014", "run 7"},
       {"callui 21 2 \"The colorizer plugin is fully automatic\""}},
      {"term with nothing painted",
       {"init", "term"},
       {"unhook_from_notification_point 0 -> true", "unhook_from_notification_point 1 -> true"}},
      {"term erases before the first unhook",
       {"init", "move 0x2004", "term"},
       cat({erased({0x2004, 0x2008}),
            {"unhook_from_notification_point 0 -> true",
             "unhook_from_notification_point 1 -> true"}})},
      {"no events after term", {"init", "move 0x1014", "term", "move 0x1000", "view"}, {}},
      {"init after term starts from the kept values",
       {"init", "move 0x1014", "term", "init", "move 0x1014"},
       cursor_request(0x1014)},
      {"init after term, same loop elsewhere paints nothing",
       {"init", "move 0x1014", "term", "init", "move 0x1010"},
       cat({cursor_request(0x1010), chart_of(0x1010, "f", 6)})},
      {"request 40 answering null: no redraw requests",
       {"noredraw", "init", "move 0x1014", "move 0x1000"},
       cat({cursor_request(0x1000),
            chart_of(0x1000, "f", 6),
            {"set_item_color 0x00001008 0xffffffff", "set_item_color 0x0000100c 0xffffffff",
             "set_item_color 0x00001010 0xffffffff", "set_item_color 0x00001014 0xffffffff",
             "set_item_color 0x00001018 0xffffffff", "set_item_color 0x00001020 0xffffffff",
             "set_item_color 0x00001024 0xffffffff"}})},
  };
  for (const Case &c : cases) {
    // A new host for every case, because the module keeps its last cursor and loop across term, as
    // the "init after term" cases show; sharing one would let scripts affect each other.
    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error;
    EXPECT_EQ(host.run(c.steps), c.want) << c.name;
    // Also runs after scripts that already end in term, so term has to bear being called twice.
    // Its calls are not compared.
    host.step("term");
  }
}

TEST(ModuleInHost, NoRedrawRoutinePaintsWithoutRedraws) {
  ModuleHost host;
  ASSERT_TRUE(host.load()) << host.error;
  // The walk with nextthat stays the same as in the redrawing case; only the redraw_item lines
  // disappear.
  EXPECT_EQ(host.run({"noredraw", "init", "move 0x1014"}),
            cat({cursor_request(0x1014), chart_of(0x1014, "f", 6),
                 painted({0x1008, 0x100c}, 0x1010, false), painted({0x1010, 0x1014}, 0x1018, false),
                 painted({0x1018}, 0x1020, false), painted({0x1020, 0x1024}, 0x1028, false)}));
  EXPECT_TRUE(host.kernel.redraws.empty());
}

// A host whose nextthat answers past the bound, or the address it was given,
// ends the walk through a block after that block's first head.
TEST(ModuleInHost, NextthatThatDoesNotAdvanceEndsTheWalk) {
  struct Case {
    sim::Kernel::NotFound answer;
    ea_t past_end;  // what nextthat answers for the last head of [0x2004, 0x200c)
  };
  // The block is [0x2004, 0x200c) and its last head is 0x2008. Following the answer 0x210c would
  // paint outside the loop, and following 0x2008 would repeat the same head forever, so both must
  // stop the walk.
  for (const Case &c : {Case{sim::Kernel::NotFound::past_bound, 0x210c},
                        Case{sim::Kernel::NotFound::same_address, 0x2008}}) {
    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error;
    host.kernel.nextthat_not_found = c.answer;
    EXPECT_EQ(
        host.run({"init", "move 0x2004"}),
        cat({cursor_request(0x2004),
             chart_of(0x2004, "g", 3),
             {"set_item_color 0x00002004 0xc0ffff", "redraw_item 0x00002004",
              "nextthat 0x00002004 0x0000200c -> 0x00002008", "set_item_color 0x00002008 0xc0ffff",
              "redraw_item 0x00002008", "nextthat 0x00002008 0x0000200c -> " + hex(c.past_end)}}));
    // Confirms from the database, not only from the trace, that no address beyond the block was
    // coloured.
    EXPECT_EQ(host.painted_addresses(), (std::set<ea_t>{0x2004, 0x2008}));
    host.step("term");
  }
}

TEST(ModuleInHost, UnloadLeavesNoModuleBlock) {
  sim::Heap &heap = sim::host_heap();
  // Taken as a copy, because the heap is shared by the whole process and its counts go on
  // changing. Only differences from this point say anything about the module.
  const sim::HeapReport before = heap.report();
  {
    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error;
    // Paints f's loop, switches to g's, erases it at 0x1028 outside any loop, and paints h's, so
    // term still has colours and stored state to release.
    host.run({"init", "move 0x1014", "move 0x2004", "move 0x1028", "move 0x3008", "run 0", "term"});
    EXPECT_TRUE(host.module->unload()) << "the module stays mapped after dlclose";
  }
  const sim::HeapReport &after = heap.report();
  EXPECT_EQ(after.live_module.blocks, before.live_module.blocks);
  EXPECT_EQ(after.live_module.bytes, before.live_module.bytes);
  // Without this, the balance checks above would also pass if the module's allocations were never
  // counted at all.
  EXPECT_GT(after.module_allocations, before.module_allocations)
      << "allocations do not reach qalloc";
  EXPECT_EQ(after.double_frees, before.double_frees);
  EXPECT_EQ(after.foreign_frees, before.foreign_frees);
}

// Failing the k-th allocation of an update, for every k: nothing escapes into
// the host, and the next view event at the same cursor paints the right loop.
TEST(ModuleInHost, AllocationFailureDuringAnUpdate) {
  sim::Heap &heap = sim::host_heap();
  // Each k gets a fresh module. The loop ends at the first k for which the update finishes without
  // a failed allocation, meaning that every allocation before it has been failed once.
  for (size_t k = 0;; ++k) {
    ModuleHost host;
    ASSERT_TRUE(host.load()) << host.error;
    // Leaves g's loop painted, so the update that fails has old colours to erase as well as new
    // ones to set.
    host.run({"init", "move 0x2004"});
    const size_t failed_before = heap.report().failed_allocations;
    // Armed for one step only; fail_never lifts it before the counters are read and before the
    // retry.
    heap.fail_after(k);
    host.step("move 0x1014");
    heap.fail_never();
    const bool hit = heap.report().failed_allocations != failed_before;
    // Normally a second event at an unchanged cursor stops after the cursor request. Here it must
    // finish the job, so an update that failed must not leave the module believing this cursor was
    // handled.
    host.step("move 0x1014");
    // Compares the full set, so leftovers of g's loop fail just as missing heads of f's do.
    EXPECT_EQ(host.painted_addresses(), std::set<ea_t>(f_loop_heads.begin(), f_loop_heads.end()))
        << "allocation " << k;
    host.step("term");
    EXPECT_TRUE(host.db.colored_count() == 0) << "allocation " << k;
    if (!hit) {
      // If k = 0 hit nothing, the update made no allocations and the test would have proved
      // nothing.
      EXPECT_GT(k, 0u);
      break;
    }
  }
}

TEST(ModuleInHost, LoadErrors) {
  std::string error;
  EXPECT_EQ(sim::LoadedModule::load("/nonexistent/colorize_loops.so", error), nullptr);
  EXPECT_EQ(error, "/nonexistent/colorize_loops.so: no such file");
  // Needs a file that exists but is no shared object; if it were absent, the "no such file"
  // message would come back instead.
  EXPECT_EQ(sim::LoadedModule::load("/etc/hostname", error), nullptr);
  EXPECT_NE(error.find("not a loadable module"), std::string::npos) << error;
}

}  // namespace
