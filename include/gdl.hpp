// Graph model: the abstract graph interface and the flow chart of one function.
//
// The host's chart builder fills a flow_chart_t that the module constructed, so
// the layout below is shared with the host: members in this order, no extra
// data members, one vtable pointer from gdl_graph_t.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vantro.hpp"

// A half-open address range [start, end); empty when start is not below end.
struct area_t {
  ea_t start;
  ea_t end;

  bool contains(ea_t ea) const { return start <= ea && ea < end; }
};

// Nodes are numbered 0 .. node_count() - 1. Slots 0 to 4 are text-output hooks.
class gdl_graph_t {
 public:
  gdl_graph_t() = default;
  gdl_graph_t(const gdl_graph_t &) = delete;
  gdl_graph_t &operator=(const gdl_graph_t &) = delete;

  virtual char *node_label(int /*n*/, char *buf, int /*bufsize*/) const {
    buf[0] = '\0';
    return buf;
  }
  virtual void write_graph_attributes(FILE * /*fp*/) const {}
  virtual int write_node(FILE * /*fp*/, int /*n*/) const { return 0; }
  virtual int write_edge(FILE * /*fp*/, int /*from*/, int /*to*/) const { return 0; }
  virtual void write_node_attributes(FILE * /*fp*/, int /*n*/) const {}
  virtual ~gdl_graph_t() { vantro_checkmem("include/gdl", 62); }
  virtual int node_count() const = 0;
  virtual int live_node_count() const { return node_count(); }
  virtual bool has_node(int /*n*/) const { return true; }
  virtual int entry_node() const { return 0; }
  virtual int exit_node() const { return node_count() - 1; }
  virtual int successor_count(int n) const = 0;
  virtual int predecessor_count(int n) const = 0;
  virtual int successor(int n, int i) const = 0;
  virtual int predecessor(int n, int i) const = 0;
  virtual bool is_empty() const { return live_node_count() == 0; }
};

class cancellable_graph_t : public gdl_graph_t {
 public:
  bool cancelled = false;

  ~cancellable_graph_t() override { vantro_checkmem("include/gdl", 172); }
};

class _graph_intseq_t : public std::vector<int> {
 public:
  ~_graph_intseq_t() { vantro_checkmem("include/gdl", 182); }
};

class graph_intseq_t : public _graph_intseq_t {
 public:
  ~graph_intseq_t() { vantro_checkmem("include/gdl", 197); }
};

// A basic block: [start, end) runs from its first instruction to the first
// address after its last one.
class basic_block_t : public area_t {
 public:
  graph_intseq_t successors;

  ~basic_block_t() { vantro_checkmem("include/gdl", 207); }
};

class _blocks_t : public std::vector<basic_block_t> {
 public:
  ~_blocks_t() { vantro_checkmem("include/gdl", 215); }
};

class blocks_t : public _blocks_t {
 public:
  ~blocks_t() { vantro_checkmem("include/gdl", 223); }
};

using bn_t = std::map<ea_t, int>;

// The flow chart of one function. The module constructs it, create() has the
// host fill blocks, and from then on the module only reads it.
class flow_chart_t : public cancellable_graph_t {
 public:
  std::string title;
  area_t bounds;
  func_t *function;
  uint32_t flags = 0;
  blocks_t blocks;
  bn_t block_map;
  uint32_t tail_word;

  // Plain reads: no range check, callers pass numbers of this chart only.
  char *node_label(int /*n*/, char * /*buf*/, int /*bufsize*/) const override { return nullptr; }
  void write_graph_attributes(FILE * /*fp*/) const override {}
  int write_node(FILE * /*fp*/, int /*n*/) const override { return 0; }
  int write_edge(FILE * /*fp*/, int /*from*/, int /*to*/) const override { return 0; }
  void write_node_attributes(FILE * /*fp*/, int /*n*/) const override {}
  ~flow_chart_t() override { vantro_checkmem("include/gdl", 247); }
  int node_count() const override { return static_cast<int>(blocks.size()); }
  int successor_count(int n) const override {
    return static_cast<int>(blocks[n].successors.size());
  }
  int predecessor_count(int /*n*/) const override { return 0; }
  int successor(int n, int i) const override { return blocks[n].successors[i]; }
  int predecessor(int /*n*/, int /*i*/) const override { return -1; }

  // Stores the request and has the host's chart builder fill blocks.
  void create(const char *chart_title, func_t *fn, ea_t ea1, ea_t ea2, bool print) {
    title = chart_title;
    function = fn;
    bounds.start = ea1;
    bounds.end = ea2;
    if (print)
      flags |= FC_PRINT;
    create_flow_chart(this);
  }
};
