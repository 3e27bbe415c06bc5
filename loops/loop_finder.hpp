// The loop around an address: the strongly connected component of the block
// that contains it, in the flow chart of one function.
#pragma once

#include "gdl.hpp"
#include "loop_types.hpp"

// Blocks on a cycle through the lowest-numbered block that contains ea, that
// block included; empty when no block contains ea, or when that block is alone
// in its component and has no edge to itself. Successor numbers outside the
// chart are ignored.
intset_t find_loop(const flow_chart_t &fc, ea_t ea);

// Adds to visited every node reachable from n (n included) through the graph's
// successor operations. Nodes already in visited are not expanded again.
void collect_reachable(const gdl_graph_t &g, int n, intset_t &visited);

// Fills the empty preds with one list per block: the list of block t holds b
// once for every edge b -> t, in ascending order of b.
void build_predecessors(const flow_chart_t &fc, preds_t &preds);

// Adds to visited every node from which n can be reached (n included).
void collect_reaching(const preds_t &preds, int n, intset_t &visited);
