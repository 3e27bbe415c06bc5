/*
 * Turns loops, functions and references into lines of text, each paired with the address it leads
 * to, and finds the next listing row that holds a word. The list builders walk what the database
 * or the loop nest gives and keep that order. image_loop_choices runs loop_choices once per
 * function and joins the results. search_rows walks a Listing row by row and keeps no state
 * between calls, so repeating a search depends on the position passed in.
 */
#include "view_lists.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "terminal_view.hpp"

namespace sim::view {

namespace {

std::string lower(std::string text) {
  // std::tolower accepts only unsigned char values and EOF, so a byte above 0x7F, negative where
  // char is signed, needs the inner cast.
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string counted(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<Choice> loop_choices(const LoopNest &nest, const std::string &prefix) {
  std::vector<Choice> choices;
  const analysis::LoopForest &forest = nest.forest();
  for (int loop = 0; loop < forest.loop_count(); ++loop) {
    const LoopFacts facts = nest.facts(loop);
    std::string text = prefix.empty() ? "" : prefix + "  ";
    // Depth counts from 1: the outermost loop gets no indent, depth 3 gets four spaces. A depth of
    // 0 would become a huge size_t here.
    text += std::string(2 * static_cast<size_t>(facts.depth - 1), ' ');
    text += "depth " + std::to_string(facts.depth) + "  header " + address_text(facts.header_ea) +
            "  " + counted(facts.block_count, "block", "blocks") + ", " +
            counted(facts.instruction_count, "instruction", "instructions");
    if (!facts.reducible)
      text += ", irreducible";
    choices.push_back(Choice{text, facts.header_ea});
  }
  return choices;
}

std::vector<Choice> image_loop_choices(Database &db) {
  std::vector<Choice> choices;
  for (const Function *fn : db.functions_by_start()) {
    const LoopNest nest(db, db.chart_of(*fn, FC_NOEXT));
    std::vector<Choice> found = loop_choices(nest, fn->name);
    std::move(found.begin(), found.end(), std::back_inserter(choices));
  }
  return choices;
}

std::vector<Choice> function_choices(const Database &db,
                                     const std::function<const char *(ea_t)> &source) {
  std::vector<Choice> choices;
  for (const Function *fn : db.functions_by_start()) {
    std::string learnt;
    if (source) {
      learnt = source(fn->start);
      // Pads short words without cutting long ones: "symbol" grows from 6 to 12 characters, so
      // with the two spaces below the name starts 14 columns further on.
      learnt.resize(std::max<size_t>(learnt.size(), 12), ' ');
      learnt += "  ";
    }
    choices.push_back(Choice{address_text(fn->start) + "  " + learnt + fn->name, fn->start});
  }
  return choices;
}

std::vector<Choice> reference_choices(Database &db, const std::vector<Reference> &refs) {
  std::vector<Choice> choices;
  for (const Reference &r : refs) {
    const Function *from = db.function_at(r.from);
    char where[64] = "";
    if (from != nullptr && r.from != from->start)
      std::snprintf(where, sizeof where, "+0x%x", r.from - from->start);
    std::string kind = r.kind;
    // Pads and cuts alike: a three-letter kind gains a space, a longer one keeps its first four
    // letters.
    kind.resize(4, ' ');
    choices.push_back(Choice{kind + "  from " + address_text(r.from) + "  " +
                                 (from ? from->name + where : std::string("(no function)")),
                             r.from});
  }
  return choices;
}

std::vector<std::string> viewer_keys() {
  return {
      "Up Down PgUp PgDn Home End   move the cursor",
      "Enter          follow the branch, call or address under the cursor (code or data)",
      "Esc Backspace  go back to where the last jump came from",
      "g              go to a place: NAME, NAME+OFF, NAME-OFF, an address",
      "               (numbers are hexadecimal; 0n1234 is decimal)",
      "/              search names and instruction text",
      "n N            next, previous match of the search",
      "] [            next, previous function",
      "f              list the functions (type to filter)",
      "l              list the loops of the cursor's function",
      "L              list the loops of the image (type to filter)",
      "x              list the references to the cursor's item",
      "h              go to the header of the loop around the cursor",
      "e              go to the next instruction that leaves the loop",
      "r              run the module (its run entry)",
      "?              this page",
      "q              quit",
      "mouse          a click moves the cursor, the wheel scrolls",
  };
}

std::optional<Position> search_rows(Listing &listing, Position from, const std::string &needle,
                                    int dir, bool &wrapped) {
  wrapped = false;
  // An empty word is found in any text, so the search would stop at a row that matches nothing in
  // particular.
  if (needle.empty())
    return std::nullopt;
  const std::string want = lower(needle);
  const Position first = listing.first_row(), last = listing.last_row();
  Position at = from;
  for (;;) {
    const Position next = listing.step(at, dir > 0 ? 1 : -1);
    // step answers the same position at an end of the listing. The first time, the walk resumes at
    // the other end, whose own row is examined too; the second time it gives up, even if it never
    // met from. With rows 0 to 4 and from at 3, a forward search reads 4, 0, 1, 2 and stops at 3.
    if (next == at) {
      if (wrapped)
        return std::nullopt;
      wrapped = true;
      at = dir > 0 ? first : last;
    } else {
      at = next;
    }
    if (at == from)
      return std::nullopt;
    const Row row = listing.row(at);
    if (row.kind == RowKind::segment || lower(row.text).find(want) == std::string::npos)
      continue;
    const std::optional<Position> item =
        row.kind == RowKind::item ? std::optional<Position>(at) : listing.item_from(at, 1);
    // A label directly above from leads back to from itself, so the walk goes on past it.
    if (item && *item != from)
      return item;
  }
}

}  // namespace sim::view
