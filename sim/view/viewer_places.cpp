// The viewer's ways to places: a jump and back, following a branch, the
// search, the lists of loops, functions and references, the mouse.
#include <algorithm>
#include <cstdio>

#include "branch_target.hpp"
#include "view_lists.hpp"
#include "viewer.hpp"

namespace sim::view {

namespace {

// Places that Escape and Backspace go back to.
constexpr size_t max_history = 256;
// Lines the wheel scrolls.
constexpr long wheel_lines = 3;

}  // namespace

void Viewer::go_to() {
  std::optional<std::string> typed = prompt("go to (address or name): ");
  // Escape gives nothing and a bare Enter an empty string; both only put the status line back
  // where the question stood.
  if (!typed || typed->empty())
    return draw_status();
  std::string error;
  const std::optional<ea_t> ea = resolve(*typed, error);
  if (!ea)
    return show_note(error);
  go_to_item(*ea);
}

std::optional<ea_t> Viewer::resolve(const std::string &typed, std::string &error) {
  // Calling an empty std::function would throw, so a view without a resolver answers with an error
  // text instead.
  if (!options_.resolve) {
    error = "this view takes no places";
    return std::nullopt;
  }
  const std::optional<ea_t> ea = options_.resolve(typed, error);
  // The 14 characters compared are the length of "unknown symbol". Other errors reach the user as
  // the resolver worded them.
  if (!ea && error.compare(0, 14, "unknown symbol") == 0)
    error = "no function or address '" + typed + "'";
  return ea;
}

void Viewer::jump(Position p) {
  if (p == cursor_)
    return draw_status();
  // Saved before place moves cursor_, or the way back would lead to the new position.
  history_.push_back(cursor_);
  // Each jump adds one entry, so dropping one is enough: the 257th jump in a row forgets the
  // oldest place.
  if (history_.size() > max_history)
    history_.erase(history_.begin());
  place(p, true);
}

void Viewer::go_back() {
  if (history_.empty())
    return show_note("nowhere to go back to");
  const Position back = history_.back();
  history_.pop_back();
  // place, not jump: a jump would record the position being left, and going back twice would
  // bounce between two places.
  place(back, true);
}

namespace {

// The addresses a row's operands name, in order: named ones first.
std::vector<ea_t> operand_addresses(const Row &row) {
  std::vector<ea_t> found;
  for (const auto &named : row.names)
    found.push_back(named.first);
  // Addresses without a name are numbers in the text: `lea rsi, [0x19aa90]`.
  const std::string &text = row.text;
  // Collects plain constants and displacements as well as addresses; follow drops those that the
  // listing can't locate.
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    const size_t digits = text.find_first_not_of("0123456789abcdef", at + 2);
    // A number that ends the text has no following character, and npos then takes the rest. In
    // `lea rsi, [0x19aa90]` the bracket ends it and hex is "19aa90". The length test below keeps
    // the value within 32 bits, and the empty test keeps std::stoul from throwing on a bare "0x".
    const std::string hex = text.substr(at + 2, digits == std::string::npos ? digits : digits - at - 2);
    if (!hex.empty() && hex.size() <= 8)
      found.push_back(static_cast<ea_t>(std::stoul(hex, nullptr, 16)));
  }
  return found;
}

}  // namespace

void Viewer::follow() {
  const Row row = listing_.row(cursor_);
  const std::optional<BranchTarget> target =
      row.kind == RowKind::item ? branch_target(row.text) : std::nullopt;
  if (!target && row.kind == RowKind::item) {
    // Not a branch: the first address an operand names that the listing
    // holds, code or data (`lea rax, [sub_000a1be0]`, `dd 0x68d27e5b`).
    for (ea_t named : operand_addresses(row))
      if (listing_.locate(named))
        return go_to_item(named);
  }
  if (!target)
    return show_note("no operand here names a listed address");
  // The 0 only holds the place: without an address in the text, the branches below either set ea
  // or return with a note.
  ea_t ea = target->address.value_or(0);
  // The decoder says which address a name in the text stands for.
  const auto decoded = std::find_if(row.names.begin(), row.names.end(), [&](const auto &named) {
    return named.second == target->name;
  });
  // An address written in the text wins, then the decoder's own name for this row, and only then a
  // lookup by name.
  if (!target->address && decoded != row.names.end()) {
    ea = decoded->first;
  } else if (!target->address) {
    std::string error;
    const std::optional<ea_t> named = resolve(target->name, error);
    if (!named)
      return show_note("the target '" + target->name + "' is no known place");
    ea = *named;
  }
  go_to_item(ea);
}

void Viewer::search_prompt() {
  std::optional<std::string> typed = prompt("search (names and instructions): ");
  if (!typed || typed->empty())
    return draw_status();
  // Kept even when nothing is found, so n and N can repeat it from elsewhere; a cancelled prompt
  // leaves the earlier word in place.
  search_ = *typed;
  search_again(1);
}

void Viewer::search_again(int dir) {
  if (search_.empty())
    return show_note("no search yet: / searches");
  bool wrapped = false;
  const std::optional<Position> found = search_rows(listing_, cursor_, search_, dir, wrapped);
  if (!found)
    return show_note("'" + search_ + "' is nowhere else");
  jump(*found);
  if (wrapped)
    show_note(std::string("search went round the ") + (dir > 0 ? "end" : "start") + ": '" +
              search_ + "'");
}

void Viewer::choose_place(const std::string &title, const std::vector<Choice> &choices,
                          bool filter) {
  const std::optional<size_t> chosen = choose(title, choices, filter);
  // Comes before the jump and also after a cancelled list: place may redraw only changed lines,
  // which would leave parts of the list on the screen.
  draw_all();
  if (chosen)
    go_to_item(choices[*chosen].ea);
}

void Viewer::list_loops_here() {
  const LoopNest *nest = loops_here();
  const Function *fn = listing_.function_of(cursor_.chunk);
  if (nest == nullptr || nest->forest().loop_count() == 0)
    return show_note(fn ? fn->name + " has no loop" : "the cursor is in no function");
  choose_place("loops of " + fn->name, loop_choices(*nest), false);
}

void Viewer::list_image_loops() {
  // The optional tells "not made yet" from "made and empty", so an image without loops is searched
  // just once.
  if (!image_loops_) {
    // Shown first because the next call goes through every function before it returns.
    show_note("finding the loops of every function...");
    image_loops_ = image_loop_choices(db_);
    note_.clear();
  }
  if (image_loops_->empty())
    return show_note("the image has no loop");
  choose_place("loops of the image (type to filter)", *image_loops_, true);
}

void Viewer::list_functions() {
  if (db_.functions().empty())
    return show_note("the image has no function");
  choose_place("functions (type to filter)", function_choices(db_, options_.function_source), true);
}

void Viewer::list_references() {
  // A copy, taken before the wait below: references_arrived may make the listing forget its rows,
  // while row.ea is still needed for the last note.
  const Row row = listing_.row(cursor_);
  if (!options_.references)
    return show_note("no cross references for this image");
  const Function *fn = listing_.function_of(cursor_.chunk);
  ea_t to = row.ea;
  // Waits for them, the status line saying so meanwhile.
  std::vector<Reference> refs = options_.references(to);
  if (references_arrived())
    draw_all();
  // Inside a function that nothing names at the cursor: who reaches the function.
  if (refs.empty() && fn != nullptr && to != fn->start) {
    // With the cursor at main+0x5e and no reference to it, the list shows who refers to main, and
    // its title names main's start.
    to = fn->start;
    refs = options_.references(to);
  }
  if (refs.empty())
    return show_note("nothing refers to " + address_text(row.ea));
  const std::vector<Choice> choices = reference_choices(db_, refs);
  const Function *target = db_.function_at(to);
  // Only the start of a function gets its name in the title; a place inside one, or data, is shown
  // by address alone.
  const std::string name =
      target != nullptr && target->start == to ? target->name + " " : std::string();
  choose_place("references to " + name + address_text(to), choices, refs.size() > 10);
}

void Viewer::mouse() {
  MEVENT event;
  if (getmouse(&event) != OK)
    return draw_status();
  if (event.bstate & (BUTTON4_PRESSED | BUTTON5_PRESSED))
    return scroll_by(event.bstate & BUTTON4_PRESSED ? -wheel_lines : wheel_lines);
  if (!(event.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) || event.y < 0 ||
      static_cast<size_t>(event.y) >= lines_.size())
    return draw_status();
  const Line &line = lines_[static_cast<size_t>(event.y)];
  // A click on a label or heading means the item below it. That item may lie past the last line
  // shown, and then the cursor stays.
  std::optional<Position> item = line.row.kind == RowKind::item ? std::optional<Position>(line.at)
                                                                : listing_.item_from(line.at, 1);
  if (!item || !visible(*item))
    return draw_status();
  // Not a jump, so clicks leave the history of places alone.
  place(*item, false);
}

void Viewer::scroll_by(long lines) {
  const int dir = lines > 0 ? 1 : -1;
  const Position top = listing_.step(top_, lines);
  // At an end of the listing the screen can't scroll, and the cursor stays put too.
  if (top == top_)
    return draw_status();
  // The cursor moves by as many lines as the screen. Where it lands on a row that is no item, the
  // nearest item onward in the scroll direction is taken, and failing that the one behind.
  std::optional<Position> item = listing_.item_from(listing_.step(cursor_, lines), dir);
  if (!item)
    item = listing_.item_from(listing_.step(cursor_, lines), -dir);
  if (!item)
    return draw_status();
  place(*item, false, top);
}

void Viewer::go_to_item(ea_t ea) {
  // A place that isn't listed leaves both the cursor and the history as they were.
  if (std::optional<Position> target = listing_.locate(ea))
    jump(*target);
  else
    show_note("no listed item at " + address_text(ea));
}

}  // namespace sim::view
