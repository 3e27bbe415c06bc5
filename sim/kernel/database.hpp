// The database of one program image: the flags word and byte of every mapped
// address, the functions and their names, item colours, and where flow charts
// come from.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  std::string name;
  // A chart given by hand (fixtures); otherwise the analyzer builds it.
  std::optional<std::vector<BlockSpec>> blocks;
};

class Database;

// Decodes a function's code on first use: marks its instruction heads and
// builds its charts.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual void mark(Database &db, const Function &fn) = 0;
  virtual std::vector<BlockSpec> chart(const Database &db, const Function &fn,
                                       uint32_t chart_flags) = 0;
};

class Database {
 public:
  struct Segment {
    std::string name;
    ea_t start = 0;
    std::vector<uint8_t> bytes;
    std::vector<flags_t> flags;
    bool executable = false;
    ea_t end() const { return start + static_cast<ea_t>(bytes.size()); }
  };

  Database() = default;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Segments must not overlap; flags start at 0 (unexplored).
  void add_segment(std::string name, ea_t start, std::vector<uint8_t> bytes, bool executable);
  const std::vector<Segment> &segments() const { return segments_; }
  bool is_mapped(ea_t ea) const { return find_segment(ea) != nullptr; }

  flags_t flags(ea_t ea) const;
  void set_flags(ea_t ea, flags_t flags);
  // Marks [start, end) as one item of the given class: the head gets `head`,
  // the rest FF_TAIL.
  void mark_item(ea_t start, ea_t end, flags_t head);
  std::optional<uint8_t> byte(ea_t ea) const;
  // Answers the old byte, or nothing when ea is not mapped.
  std::optional<uint8_t> patch(ea_t ea, uint8_t value);

  // Functions keep their addresses for the database's life: a func_t * is one.
  Function &add_function(ea_t start, ea_t end, std::string name);
  const std::deque<Function> &functions() const { return functions_; }
  // The function that contains ea (the one starting highest when ranges
  // overlap), analysed on first use; null outside every function.
  const Function *function_at(ea_t ea);
  const Function *function_named(const std::string &name) const;
  void prepare(const Function &fn);

  void set_analyzer(std::unique_ptr<Analyzer> analyzer) { analyzer_ = std::move(analyzer); }
  std::vector<BlockSpec> chart_of(const Function &fn, uint32_t chart_flags);

  // Item background colours; an item without an entry has the default.
  bgcolor_t color(ea_t ea) const;
  void set_color(ea_t ea, bgcolor_t color);
  const std::map<ea_t, bgcolor_t> &colors() const { return colors_; }

 private:
  const Segment *find_segment(ea_t ea) const;
  Segment *find_segment(ea_t ea);
  void sort_functions();

  std::vector<Segment> segments_;
  std::map<ea_t, flags_t> loose_flags_;  // addresses outside every segment (fixtures)
  std::deque<Function> functions_;
  std::vector<const Function *> by_start_;
  std::set<const Function *> prepared_;
  bool sorted_ = true;
  std::unique_ptr<Analyzer> analyzer_;
  std::map<ea_t, bgcolor_t> colors_;
};

}  // namespace sim
