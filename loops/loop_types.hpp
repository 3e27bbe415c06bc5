// Containers shared by the loop finder, the painter and the highlighter.
#pragma once

#include <set>
#include <vector>

#include "vantro.hpp"

using intset_t = std::set<int>;
using easet_t = std::set<ea_t>;
using intvec_t = std::vector<int>;
using preds_t = std::vector<intvec_t>;
