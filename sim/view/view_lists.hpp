// What the terminal viewer's lists show and its search finds: the loops of a
// function or of the image, the functions, and rows whose text holds a word.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "choice_list.hpp"
#include "database.hpp"
#include "image_listing.hpp"
#include "loop_nest.hpp"

namespace sim::view {

// Every loop of the nest, in forest order, indented by depth:
// "depth 2  header 0040117e  1 block, 9 instructions"; each goes to its header.
// prefix (a function's name) starts each line when given.
std::vector<Choice> loop_choices(const LoopNest &nest, const std::string &prefix = "");

// The loops of every function of db, in address order, each line starting
// with the function's name.
std::vector<Choice> image_loop_choices(Database &db);

// "0040116e  nested" for every function of db, in address order; with
// source, where each start was learnt before the name:
// "0040116e  symbol        nested".
std::vector<Choice> function_choices(const Database &db,
                                     const std::function<const char *(ea_t)> &source = {});

// "call  from 004012be  main+0x5e" for each reference, going to its source.
struct Reference;
std::vector<Choice> reference_choices(Database &db, const std::vector<Reference> &refs);

// The viewer's help page: every key and what it does.
std::vector<std::string> viewer_keys();

// The next row from `from` (dir > 0) or the previous one whose text (an
// instruction's, or a function's name on its label) holds needle, ignoring
// case, going round the listing's ends once; a label answers the item under
// it. Nothing when no other item matches; wrapped tells whether the search
// went round an end.
std::optional<Position> search_rows(Listing &listing, Position from, const std::string &needle,
                                    int dir, bool &wrapped);

}  // namespace sim::view
