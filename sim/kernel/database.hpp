// The database of one program image: the bytes and flags word of every mapped
// address, the functions and their names, item colours, and where flow charts
// come from.
//
// Bytes are not copied in: a segment reads the image's own buffer (patches
// live beside it), and bytes past what the buffer holds read as zero. Flags and
// colours are kept in pages of 4096 addresses, made on first write and, for
// colours, dropped when their last colour goes: what a large, mostly empty
// segment costs is what is written to it (a quarter byte of flags per
// address of a page with any flags, a byte of colour per address of a page
// with any colour while it holds at most 255 distinct ones, five past that).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "name_table.hpp"
#include "vantro.hpp"

namespace sim {

struct BlockSpec {
  ea_t start = 0;
  ea_t end = 0;
  std::vector<int> successors;
};

struct Function {
  ea_t start = 0;
  ea_t end = 0;  // first address after the function
  Name name;     // shared with the image it came from
  // A chart given by hand (fixtures); otherwise the analyzer builds it.
  std::optional<std::vector<BlockSpec>> blocks;
};

class Database;

// A planned function as a decoding thread has it: its chart without external
// blocks and the heads of the instructions decoded for it, ascending.
struct DecodedFunction {
  const Function &function;
  const std::vector<BlockSpec> &chart;
  const std::vector<ea_t> &heads;
};

// What a reader made of a decoded function, for the one who asks for it.
class FunctionReading {
 public:
  virtual ~FunctionReading() = default;
};

// Runs on the decoding threads, several at once, beside each planned
// function's decode; it must not touch the database.
using FunctionReader = std::function<std::unique_ptr<FunctionReading>(const DecodedFunction &)>;

// Decodes a function's code on first use: marks its instruction heads and
// builds its charts.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual void mark(Database &db, const Function &fn) = 0;
  // The blocks of fn's chart, kept by the analyzer until its next call; null
  // when it has none.
  virtual const std::vector<BlockSpec> *chart(const Database &db, const Function &fn,
                                              uint32_t chart_flags) = 0;
  // The byte at ea is `value` now: what was decoded from the old one is
  // forgotten, and later marks and charts read the new bytes.
  virtual void patched(ea_t /*ea*/, uint8_t /*value*/) {}
  // The functions that will be asked for next, in this order: a hint that
  // lets an analyzer decode ahead.
  // With a reader, each one decoded ahead is read beside its decode.
  virtual void plan(const std::vector<const Function *> & /*order*/,
                    const FunctionReader & /*reader*/) {}
  // What the plan's reader made of fn, while fn is the function decoded
  // last; null when fn was not decoded ahead or there is no reader.
  virtual FunctionReading *reading(const Function & /*fn*/) { return nullptr; }
  // The indirect jumps of fn whose targets it could not find: the code that
  // only they reach is in no block.
  virtual std::vector<ea_t> unresolved_jumps(const Function & /*fn*/) { return {}; }
  // What a listing of fn says at some of its instructions, by address: why a
  // call there never returns ("never returns: every path calls luaD_throw").
  virtual std::map<ea_t, std::string> flow_notes(const Function & /*fn*/) { return {}; }
  // The jumps of fn (and falls through) into the middle of an instruction
  // decoded from elsewhere: edges to nowhere, not in the chart.
  virtual std::vector<ea_t> jumps_into_instructions(const Function & /*fn*/) { return {}; }
};

class Database {
 public:
  struct Segment {
    std::string name;
    ea_t start = 0;
    ea_t size = 0;
    const uint8_t *data = nullptr;  // the first `stored` bytes; the rest read as zero
    size_t stored = 0;
    bool executable = false;
    ea_t end() const { return start + size; }
  };

  Database() = default;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Segments must not overlap; flags start at 0 (unexplored). The segment
  // reads `stored` bytes at `data`, which `owner` keeps alive.
  void add_segment(std::string name, ea_t start, ea_t size, const uint8_t *data, size_t stored,
                   std::shared_ptr<const void> owner, bool executable);
  // A segment over its own copy of `bytes`.
  void add_segment(std::string name, ea_t start, std::vector<uint8_t> bytes, bool executable);
  // A zero-filled segment.
  void add_segment(std::string name, ea_t start, ea_t size, bool executable);
  const std::vector<Segment> &segments() const { return segments_; }
  bool is_mapped(ea_t ea) const { return find_segment(ea) != NONE; }

  // Flags words hold an item class here (MS_CLASS bits); other bits are not kept.
  flags_t flags(ea_t ea) const;
  void set_flags(ea_t ea, flags_t flags);
  // Marks [start, end) as one item of the given class: the head gets `head`,
  // the rest FF_TAIL.
  void mark_item(ea_t start, ea_t end, flags_t head);
  // Marks [start, end) as items of `step` bytes each (the last may be shorter).
  void mark_items(ea_t start, ea_t end, ea_t step, flags_t head);
  std::optional<uint8_t> byte(ea_t ea) const;
  // The first address from ea on outside every segment that holds flags or a
  // colour (a fixture's marks), or NO_ADDRESS.
  ea_t next_state_outside(ea_t ea) const;
  // Answers the old byte, or nothing when ea is not mapped. The analyzer
  // hears of it, and the functions around ea that it marked are marked again
  // on next use: the next chart of them is made from the new bytes.
  std::optional<uint8_t> patch(ea_t ea, uint8_t value);

  // The first address after ea and below maxea whose flags satisfy testf, or
  // NO_ADDRESS. An unmapped address is unexplored; when unexplored flags do not
  // satisfy testf the search goes from there straight to the next segment.
  ea_t next_that(ea_t ea, ea_t maxea, testf_t *testf, void *ud) const;

  // Functions keep their addresses for the database's life: a func_t * is one.
  Function &add_function(ea_t start, ea_t end, Name name);
  const std::deque<Function> &functions() const { return functions_; }
  // Every function by start; functions with one start in the order added.
  const std::vector<const Function *> &functions_by_start() const;
  // The function that contains ea (the one starting highest when ranges
  // overlap), analysed on first use; null outside every function.
  const Function *function_at(ea_t ea);
  // The same without analysing it.
  const Function *find_function(ea_t ea);
  const Function *function_named(const std::string &name) const;
  // The function whose record is at `record`, or null when none is.
  const Function *function_by_record(const void *record) const;
  void prepare(const Function &fn);

  void set_analyzer(std::unique_ptr<Analyzer> analyzer) { analyzer_ = std::move(analyzer); }
  // Tells the analyzer which functions will be asked for next, in order, and
  // what to read of each beside decoding it.
  void plan(const std::vector<const Function *> &order, const FunctionReader &reader = {}) {
    if (analyzer_)
      analyzer_->plan(order, reader);
  }
  // What plan's reader made of fn (Analyzer::reading), fn prepared first.
  FunctionReading *reading(const Function &fn) {
    if (!analyzer_ || fn.blocks)
      return nullptr;
    prepare(fn);
    return analyzer_->reading(fn);
  }
  // fn's chart without a copy: valid until the next chart is asked for; null
  // when fn has none.
  const std::vector<BlockSpec> *chart_view(const Function &fn, uint32_t chart_flags);
  std::vector<ea_t> unresolved_jumps(const Function &fn) {
    return analyzer_ && !fn.blocks ? analyzer_->unresolved_jumps(fn) : std::vector<ea_t>{};
  }
  std::map<ea_t, std::string> flow_notes(const Function &fn) const {
    return analyzer_ && !fn.blocks ? analyzer_->flow_notes(fn) : std::map<ea_t, std::string>{};
  }
  std::vector<ea_t> jumps_into_instructions(const Function &fn) {
    return analyzer_ && !fn.blocks ? analyzer_->jumps_into_instructions(fn) : std::vector<ea_t>{};
  }
  // A copy of fn's chart, for callers that keep it.
  std::vector<BlockSpec> chart_of(const Function &fn, uint32_t chart_flags);

  // Item background colours; an item without one has the default.
  bgcolor_t color(ea_t ea) const;
  void set_color(ea_t ea, bgcolor_t color);
  // Every item with a colour, in ascending address.
  std::vector<std::pair<ea_t, bgcolor_t>> colored() const;
  // The same one at a time, without a copy, until visit answers false.
  void visit_colored(const std::function<bool(ea_t, bgcolor_t)> &visit) const;
  size_t colored_count() const { return colored_count_; }

  // Bytes of per-address state made so far (flag and colour pages).
  size_t state_bytes() const;

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  static constexpr unsigned PAGE_BITS = 12;
  static constexpr ea_t PAGE_SIZE = ea_t(1) << PAGE_BITS;
  // An item class (MS_CLASS >> 9: unexplored, tail, data, code) in two bits
  // per address.
  struct FlagPage {
    uint8_t bits[PAGE_SIZE / 4] = {};
    uint8_t get(ea_t slot) const { return (bits[slot >> 2] >> ((slot & 3) * 2)) & 3; }
    void set(ea_t slot, uint8_t value) {
      const unsigned shift = (slot & 3) * 2;
      bits[slot >> 2] = static_cast<uint8_t>((bits[slot >> 2] & ~(3u << shift)) | (value << shift));
    }
  };
  // A page's colours as a byte each into its palette, a colour in four bytes
  // only once a page holds more than 255 distinct ones: a painted loop has one.
  struct ColorPage {
    uint8_t index[PAGE_SIZE] = {};  // 0 for the default, else 1 + a palette slot
    std::vector<bgcolor_t> palette;
    std::unique_ptr<bgcolor_t[]> wide;  // every address's colour, when made
    uint64_t used_bits[PAGE_SIZE / 64] = {};  // which colours are not the default
    uint32_t used = 0;

    bgcolor_t get(ea_t slot) const {
      if (wide)
        return wide[slot];
      return index[slot] == 0 ? DEFAULT_COLOR : palette[index[slot] - 1];
    }
    void put(ea_t slot, bgcolor_t color);
  };
  // What a segment holds beside its bytes, in pages made on first write.
  struct SegmentState {
    std::shared_ptr<const void> owner;
    std::vector<std::unique_ptr<FlagPage>> flag_pages;
    std::vector<std::unique_ptr<ColorPage>> color_pages;
  };

  // A function's record, found by its address, and whether the analyzer has
  // marked its code.
  struct Record {
    const Function *function;
    bool prepared;
  };

  size_t find_segment(ea_t ea) const;
  // The first segment that starts above ea, or NONE.
  size_t segment_after(ea_t ea) const;
  uint8_t stored_class(size_t seg, ea_t ea) const;
  // Sorts the indexes of functions added since the last call.
  void sort_functions() const;
  Record *record_of(const void *record) const;
  // The analyzer's marks of the functions that hold ea are cleared, to be
  // made again on next use.
  void forget_marks(ea_t ea);

  std::vector<Segment> segments_;
  // The segment find_segment found last; any thread may read and set it.
  mutable std::atomic<size_t> last_segment_{NONE};
  std::vector<SegmentState> states_;  // parallel to segments_
  std::map<ea_t, uint8_t> patches_;
  std::map<ea_t, flags_t> loose_flags_;  // addresses outside every segment (fixtures)
  std::set<std::pair<size_t, size_t>> live_color_pages_;  // (segment, page), ascending
  std::map<ea_t, bgcolor_t> loose_colors_;
  size_t colored_count_ = 0;
  std::deque<Function> functions_;
  // Indexes over functions_, sorted on first use after a function is added.
  mutable std::vector<const Function *> by_start_;
  mutable std::vector<Record> records_;  // by the record's address
  mutable bool sorted_ = true;
  std::unique_ptr<Analyzer> analyzer_;
};

}  // namespace sim
