#include "x86_flow.hpp"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "flow_blocks.hpp"
#include "flow_questions.hpp"
#include "noreturn_names.hpp"
#include "x86_decoder.hpp"
#include "x86_flow_parts.hpp"
#include "x86_path_facts.hpp"

namespace sim {

namespace x86 {

namespace {

// How far a later path is followed through code already decoded, looking for
// a jump left unresolved.
constexpr int revisit_limit = 32;

// The jump at `jump` reads no more than `entries` of its table: past them the
// table ran into data that is none of its entries (see tighter_limits).
struct entry_limit {
  uint32_t jump;
  uint32_t entries;
};

constexpr uint32_t max_instruction_length = 15;

// The decoded instructions of one function by recursive descent from its
// entry, each classified along the first path that reaches it.
class function_walk {
 public:
  function_walk(const Image &image, const ImageFunction &function, std::vector<entry_limit> limits,
                bool exclusive, FlowQuestions *asked)
      : image(image),
        function(function),
        asked(asked),
        x86(image, function.start),
        context{image, image.bitness == 32 ? image.got_base() : 0},
        items((*lease).items),
        bounds_set((*lease).bounds_set),
        targets((*lease).targets),
        leaders((*lease).leaders),
        decoded((*lease).decoded),
        callees((*lease).callees),
        exclusive(exclusive),
        work((*lease).work),
        pending_facts((*lease).pending_facts),
        limits(std::move(limits)) {
    // Sized once for the function, so that the lists of a walk seldom grow.
    decoded.reset(expected_instructions(function));
    items.reserve(expected_instructions(function));
    bounds_set.reserve(expected_instructions(function));
    leaders.reserve(expected_instructions(function) / 4);
  }

  // About how many instructions the function's bytes hold.
  static size_t expected_instructions(const ImageFunction &function) {
    return std::min<size_t>(function.end - function.start, 1u << 20) / 4;
  }

  void run() {
    // The further entries go first on the stack, so that the descent from the
    // start classifies what both reach.
    for (const uint32_t entry : function.entries)
      if (entry != function.start && function.contains(entry)) {
        leaders.push_back(entry);
        push_path(entry, share_facts(path_facts(context)));
      }
    leaders.push_back(function.start);
    push_path(function.start, share_facts(path_facts(context)));
    // Tables that nothing bounds are read by their extent only when no path
    // bounds them: a bound found on a later path reads the table exactly.
    do
      drain();
    while (read_unbounded());
  }

  void drain() {
    decoded_instruction d;
    while (!work.empty()) {
      uint32_t ea = work.back().ea;
      path_facts facts = take_facts(work.back().facts);
      work.pop_back();
      // Only a path's first address can lie inside an instruction decoded
      // before: a fall-through starts where a whole instruction ends.
      for (bool first = true; function.contains(ea); first = false) {
        if (decoded.find(ea)) {
          revisit(ea, facts);
          break;
        }
        // The stream decoded first keeps its bytes: an address belongs to one
        // instruction, and a chart's blocks never overlap.
        if (first && inside_decoded(ea) && refuse(ea))
          break;
        if (!x86.decode(ea, d)) {
          undecoded = true;
          break;
        }
        if (overlaps_decoded(ea, d.insn.length) && refuse(ea))
          break;
        code_item item{ea,
                       d.insn.length,
                       classify(image, facts, d, callees, asked),
                       false,
                       static_cast<uint32_t>(targets.size()),
                       0};
        item.leaves = returns_to_caller(d);
        std::optional<jump_table> unbounded;
        if (item.kind == flow_kind::indirect)
          item.unresolved = !resolve_indirect(facts, d, item, &unbounded);
        facts.step(context, d);
        if (unbounded && item.unresolved)
          unbounded_jumps.push_back({static_cast<uint32_t>(items.size()), *unbounded, facts});
        if (item.kind == flow_kind::branch || item.kind == flow_kind::jump)
          if (const std::optional<uint32_t> target = branch_target(d))
            targets.push_back(*target);
        item.target_count = static_cast<uint32_t>(targets.size()) - item.first_target;
        decoded.insert(ea, static_cast<uint32_t>(items.size()));
        items.push_back(item);
        bounds_set.push_back(path_facts::bound_set_by(d));
        follow_targets(item, d, facts);
        if (item.kind != flow_kind::next && item.kind != flow_kind::branch)
          break;
        if (item.kind == flow_kind::branch) {
          leaders.push_back(item.end());
          facts.follow_branch(d, false);
        }
        ea = item.end();
      }
    }
  }

  const Image &image;
  const ImageFunction &function;
  FlowQuestions *const asked;  // where the image's answers that discovery may change go
  const x86_decoder x86;
  path_context context;

 private:
  const walk_lease lease;  // before the lists it holds

 public:
  std::vector<code_item> &items;  // in the order decoded
  // By item: the largest bound that stepping it may set (path_facts::bound_set_by).
  std::vector<uint32_t> &bounds_set;
  std::vector<uint32_t> &targets;  // of the items, each item's consecutive
  std::vector<uint32_t> &leaders;  // may repeat
  address_index &decoded;          // address -> position in items
  callee_answers callees;
  size_t unresolved_count = 0;
  bool undecoded = false;  // a path ran into bytes that do not decode
  // Where a path reached the middle of an instruction decoded before, or an
  // instruction that would cover the start of one; may repeat. An exclusive
  // walk ends such paths; another decodes on and only notes that it overlapped.
  const bool exclusive;
  std::vector<uint32_t> refused;
  bool overlapped = false;

  // A path reached ea, where an instruction would overlap one decoded
  // before: true when the walk ends the path there, false when it only notes
  // that instructions overlap.
  bool refuse(uint32_t ea) {
    overlapped = true;
    if (exclusive)
      refused.push_back(ea);
    return exclusive;
  }
  // Whether ea lies past the start of an instruction decoded so far: of the
  // one that starts nearest below it (a walk that does not refuse overlaps
  // may have decoded several across ea).
  bool inside_decoded(uint32_t ea) const {
    for (uint32_t back = 1; back < max_instruction_length && back <= ea - function.start; ++back)
      if (const uint32_t *at = decoded.find(ea - back))
        return items[*at].end() > ea;
    return false;
  }
  // Whether an instruction of `length` bytes at ea would cover the start of
  // one decoded so far.
  bool overlaps_decoded(uint32_t ea, uint32_t length) const {
    for (uint32_t ahead = 1; ahead < length; ++ahead)
      if (decoded.find(ea + ahead))
        return true;
    return false;
  }

  // Limits for the tables read past their end, where a bound looser than the
  // compiler's (a mask, a compare on another path, an enumeration that it knew
  // to be smaller) ran into data that is no entry of theirs: the start of
  // another table of the function, or an entry whose target lies inside an
  // instruction decoded from elsewhere. Empty when there are none beyond those
  // this walk was given.
  std::vector<entry_limit> tighter_limits() const {
    if (tables.empty())
      return {};
    std::vector<uint32_t> starts;
    for (const table_use &use : tables)
      starts.push_back(use.table.address);
    std::sort(starts.begin(), starts.end());

    std::vector<entry_limit> tighter = limits;
    bool changed = false;
    for (const table_use &use : tables) {
      if (table_read_at(use.jump) != &use && use.table.count)
        continue;  // read again later, by a looser bound
      const jump_table &t = use.table;
      uint32_t entries = use.read;
      auto next = std::upper_bound(starts.begin(), starts.end(), t.address);
      if (next != starts.end() && uint64_t(*next) < t.address + uint64_t(entries) * t.entry_size)
        entries = (*next - t.address) / t.entry_size;
      for (uint32_t i = 0; i < entries; ++i) {
        const std::optional<uint32_t> target = table_entry(image, t, i);
        if (target && inside_decoded(*target)) {
          entries = i;
          break;
        }
      }
      if (entries < use.read) {
        tighter.push_back({use.jump, entries});
        changed = true;
      }
    }
    if (!changed)
      return {};
    std::sort(tighter.begin(), tighter.end(), [](const entry_limit &a, const entry_limit &b) {
      return a.jump != b.jump ? a.jump < b.jump : a.entries < b.entries;
    });
    return tighter;
  }

 private:
  struct table_use {
    uint32_t jump;
    jump_table table;
    uint32_t read;  // entries read; 0 for a table whose bound is unknown
  };

  // Adds the table's targets of the indirect jump d; false when it has none
  // and is no tail jump either: through an import's GOT slot (item.leaves
  // when the import returns), or through a register or memory once the frame
  // is torn down (item.tail_call). A table that nothing bounds is left in
  // *unbounded, to be read by its extent.
  bool resolve_indirect(const path_facts &facts, const decoded_instruction &d, code_item &item,
                        std::optional<jump_table> *unbounded) {
    if (const std::optional<uint32_t> slot = facts.target_slot(d); slot) {
      auto import = image.got_slots.find(*slot);
      if (import != image.got_slots.end()) {
        item.leaves = !never_returns(import->second);
        return true;
      }
    }
    if (const std::optional<uint32_t> target = known_target(facts, d)) {
      targets.push_back(*target);
      if (std::find(known_jumps.begin(), known_jumps.end(), d.address) == known_jumps.end())
        known_jumps.push_back(d.address);
      return true;
    }
    std::optional<jump_table> table = facts.table_of(context, d);
    if (!table) {
      if (!facts.frame_torn_down())
        return false;
      item.tail_call = item.leaves = true;
      return true;
    }
    if (table->count == 0) {
      if (unbounded)
        *unbounded = table;
      return false;
    }
    table->count = std::min(table->count, entries_allowed(d.address));
    // Strides of code are this function's own code: none lies past its end.
    if (table->strided)
      table->count = !function.contains(table->address) ? 0
                     : std::min<uint32_t>(table->count,
                                          (function.end - table->address - 1) / table->entry_size + 1);
    uint32_t read = 0;
    const std::vector<uint32_t> found = table_targets(image, *table, &read);
    tables.push_back({d.address, *table, read});
    targets.insert(targets.end(), found.begin(), found.end());
    return !found.empty();
  }

  // Where the jump d through a register of known value goes, when that is
  // code of this function. A value that lands elsewhere, at another
  // function's start, or reached once the frame is torn down (`lea rax,
  // [callee]; leave; jmp rax`) is no switch but a tail call.
  std::optional<uint32_t> known_target(const path_facts &facts,
                                       const decoded_instruction &d) const {
    const std::optional<uint32_t> target = facts.known_target(d);
    size_t available = 0;
    if (!target || !function.contains(*target) || facts.frame_torn_down() ||
        !image.code_at(*target, &available))
      return std::nullopt;
    if (*target != function.start && ask(image, FlowQuestion::function_start, *target, asked))
      return std::nullopt;
    return target;
  }

  // Another path to the jump at `jump`, resolved before to a register's known
  // value, brings another value or reads a table: the targets of both paths
  // are the jump's.
  void add_targets(uint32_t jump, const path_facts &facts, const decoded_instruction &d) {
    code_item &item = items[jump];
    const uint32_t first = static_cast<uint32_t>(targets.size());
    code_item probe = item;
    if (!resolve_indirect(facts, d, probe, nullptr))
      return;
    std::vector<uint32_t> merged(targets.begin() + item.first_target,
                                 targets.begin() + item.first_target + item.target_count);
    const size_t before = merged.size();
    for (uint32_t i = first; i < targets.size(); ++i)
      if (std::find(merged.begin(), merged.end(), targets[i]) == merged.end())
        merged.push_back(targets[i]);
    targets.resize(first);
    if (merged.size() == before)
      return;
    item.first_target = first;
    item.target_count = static_cast<uint32_t>(merged.size());
    targets.insert(targets.end(), merged.begin(), merged.end());
    path_facts after = facts;
    after.step(context, d);
    follow_targets(item, d, after);
  }

  // Queues the targets of the item just decoded that lie in the function.
  void follow_targets(const code_item &item, const decoded_instruction &d,
                      const path_facts &facts) {
    if (item.unresolved)
      ++unresolved_count;
    if (item.target_count == 0)
      return;  // most instructions: no copy of the facts to make
    // Every target starts with the same facts: one copy serves them all,
    // made where the paths keep them; a revisit copies them only if it
    // steps on.
    const decoded_instruction *taken = item.kind == flow_kind::branch ? &d : nullptr;
    uint32_t shared = no_facts;
    for (uint32_t i = item.first_target; i < item.first_target + item.target_count; ++i) {
      const uint32_t target = targets[i];
      if (!function.contains(target))
        continue;
      leaders.push_back(target);
      if (decoded.find(target)) {
        revisit(target, facts, taken);
        continue;
      }
      if (shared == no_facts) {
        shared = share_facts(facts);
        if (taken)
          pending_facts[shared].facts.follow_branch(*taken, true);
      }
      push_path(target, shared);
    }
  }

  // Another path reaches code already decoded at ea, with `facts_there`
  // once the branch `taken` (none: nullptr) is followed to ea. When the code
  // falls through from there into a jump left unresolved, the facts of this
  // path may bound its index where those of the first did not (the bound
  // checked in a predecessor that the descent reached later).
  void revisit(uint32_t ea, const path_facts &facts_there,
               const decoded_instruction *taken = nullptr) {
    if (unresolved_count == 0 && tables.empty() && known_jumps.empty())
      return;
    std::array<uint32_t, revisit_limit> chain;
    int length = 0;
    for (uint32_t at = item_at(ea); at != no_item && length < revisit_limit;
         at = fall_through(at)) {
      chain[length++] = at;
      const code_item &item = items[at];
      if (item.kind != flow_kind::next && item.kind != flow_kind::branch)
        break;
    }
    if (length == 0 || items[chain[length - 1]].kind != flow_kind::indirect)
      return;
    const code_item &last = items[chain[length - 1]];
    const table_use *read_before = last.unresolved ? nullptr : table_read_at(last.address);
    const bool known_before =
        !last.unresolved &&
        std::find(known_jumps.begin(), known_jumps.end(), last.address) != known_jumps.end();
    if (!last.unresolved && !read_before && !known_before)
      return;
    // The table is read again only by a bound above the one it was read by:
    // when neither this path's facts nor the code up to the jump hold one,
    // the path brings nothing new (a computed goto's handlers, reached from
    // each of its hundreds of dispatches, end in dispatches of their own).
    // Following the branch only narrows what the compare before it bounds.
    if (read_before && !bounds_above(facts_there, chain.data(), length - 1,
                                     read_before->table.count))
      return;
    path_facts facts = facts_there;
    if (taken)
      facts.follow_branch(*taken, true);
    decoded_instruction d;
    for (int i = 0; i + 1 < length; ++i) {
      if (!stepped_again.get(x86, chain[i], items[chain[i]].address, d))
        return;
      facts.step(context, d);
      if (items[chain[i]].kind == flow_kind::branch)
        facts.follow_branch(d, false);
    }
    const uint32_t jump = chain[length - 1];
    if (!stepped_again.get(x86, jump, items[jump].address, d))
      return;
    if (known_before) {
      add_targets(jump, facts, d);
      return;
    }
    // A table read by a bound that held on the first path is read again by
    // a looser one: the table serves every path (`cmp esi, 0xb` on one,
    // `cmp esi, 0x14` on the other, before the same jump).
    if (read_before) {
      const std::optional<jump_table> wider = facts.table_of(context, d);
      if (!wider || wider->address != read_before->table.address ||
          std::min(wider->count, entries_allowed(d.address)) <= read_before->table.count)
        return;
    }
    const uint32_t first = static_cast<uint32_t>(targets.size());
    if (!resolve_indirect(facts, d, items[jump], nullptr))
      return;
    if (items[jump].unresolved)
      --unresolved_count;
    items[jump].unresolved = false;
    items[jump].first_target = first;
    items[jump].target_count = static_cast<uint32_t>(targets.size()) - first;
    facts.step(context, d);
    follow_targets(items[jump], d, facts);
  }

  // Whether a bound above `bound` may hold after stepping `facts` through
  // the `count` items at `chain` (see path_facts::largest_bound).
  bool bounds_above(const path_facts &facts, const uint32_t *chain, int count,
                    uint32_t bound) const {
    for (int i = 0; i < count; ++i)
      if (bounds_set[chain[i]] > bound)
        return true;
    return facts.largest_bound() > bound;
  }

  // Where in items the instruction at ea is; no_item when none was decoded there.
  static constexpr uint32_t no_item = UINT32_MAX;
  uint32_t item_at(uint32_t ea) const {
    const uint32_t *at = decoded.find(ea);
    return at ? *at : no_item;
  }
  // Where in items the instruction after items[at] is, as item_at.
  uint32_t fall_through(uint32_t at) const {
    // A path decodes on from where an instruction ends: that is most often
    // the next item, and no address is decoded twice.
    if (at + 1 < items.size() && items[at + 1].address == items[at].end())
      return at + 1;
    return item_at(items[at].end());
  }

  // The last table that the jump at `jump` was read by, if any.
  const table_use *table_read_at(uint32_t jump) const {
    for (auto use = tables.rbegin(); use != tables.rend(); ++use)
      if (use->jump == jump)
        return use->table.count ? &*use : nullptr;
    return nullptr;
  }

  // Reads by their extent the tables of jumps still unresolved whose index
  // nothing bounded, and queues their targets; false when there were none.
  bool read_unbounded() {
    bool read_any = false;
    std::vector<unbounded_jump> pending;
    pending.swap(unbounded_jumps);
    decoded_instruction d;
    for (unbounded_jump &u : pending) {
      code_item &item = items[u.item];
      if (!item.unresolved || !x86.decode(item.address, d))
        continue;
      jump_table table = u.table;
      table.count = static_cast<uint32_t>(max_extent_entries);
      table.within_start = function.start;
      table.within_end = function.end;
      table.count = std::min(table.count, entries_allowed(item.address));
      uint32_t read = 0;
      const std::vector<uint32_t> found = table_targets(image, table, &read);
      tables.push_back({item.address, table, read});
      if (found.empty())
        continue;
      item.unresolved = false;
      item.first_target = static_cast<uint32_t>(targets.size());
      item.target_count = static_cast<uint32_t>(found.size());
      targets.insert(targets.end(), found.begin(), found.end());
      --unresolved_count;
      follow_targets(item, d, u.facts);
      read_any = true;
    }
    return read_any;
  }

  // How many entries of its table the jump at `jump` may read, by the limits
  // this walk was given.
  uint32_t entries_allowed(uint32_t jump) const {
    auto limit = std::lower_bound(limits.begin(), limits.end(), jump,
                                  [](const entry_limit &l, uint32_t at) { return l.jump < at; });
    return limit != limits.end() && limit->jump == jump ? limit->entries : UINT32_MAX;
  }

  // A jump left unresolved whose table nothing bounded, with the facts after it.
  struct unbounded_jump {
    uint32_t item;
    jump_table table;
    path_facts facts;
  };
  // The most entries a table read by its extent may have.
  static constexpr size_t max_extent_entries = 1024;

  // The paths still to walk, each an address and the facts there. The
  // targets of one jump share their facts (a table read by its extent has a
  // thousand targets, and a function hundreds of such tables): a path holds
  // an index into pending_facts, whose entries live while a path uses them.
  static constexpr uint32_t no_facts = UINT32_MAX;
  std::vector<pending_path> &work;
  std::vector<shared_facts> &pending_facts;

  uint32_t share_facts(const path_facts &facts) {
    pending_facts.emplace_back(facts);
    return static_cast<uint32_t>(pending_facts.size() - 1);
  }
  void push_path(uint32_t ea, uint32_t facts) {
    ++pending_facts[facts].users;
    work.push_back({ea, facts});
  }
  // The facts of a path taken off the stack: the last path to use them
  // takes them, and the entries above that no path uses any more go.
  path_facts take_facts(uint32_t index) {
    // One object returned on every branch, built in the caller's place: the
    // facts are copied once.
    path_facts facts = pending_facts[index].facts;
    if (--pending_facts[index].users == 0)
      while (!pending_facts.empty() && pending_facts.back().users == 0)
        pending_facts.pop_back();
    return facts;
  }
  std::vector<unbounded_jump> unbounded_jumps;
  // The code that revisits step through, by item: the handlers of a computed
  // goto are revisited from every dispatch that reaches them.
  decoded_instructions stepped_again;
  std::vector<table_use> tables;
  std::vector<uint32_t> known_jumps;  // resolved to a register's known value
  const std::vector<entry_limit> limits;  // ascending by jump, the tightest first
};

// The items that pass control, by a jump's target or by falling through, to
// an address where the walk refused to decode (`refused`, sorted).
std::vector<uint32_t> jumps_into_instructions(const std::vector<code_item> &items,
                                              const std::vector<uint32_t> &targets,
                                              const std::vector<uint32_t> &refused) {
  std::vector<uint32_t> found;
  if (refused.empty())
    return found;
  auto is_refused = [&](uint32_t ea) {
    return std::binary_search(refused.begin(), refused.end(), ea);
  };
  for (const code_item &item : items) {
    bool into = (item.kind == flow_kind::next || item.kind == flow_kind::branch) &&
                is_refused(item.end());
    if (item.kind != flow_kind::next && item.kind != flow_kind::stop)
      for (uint32_t i = item.first_target; !into && i < item.first_target + item.target_count; ++i)
        into = is_refused(targets[i]);
    if (into)
      found.push_back(item.address);
  }
  return found;
}

}  // namespace

FunctionFlow analyze_function(const Image &image, const ImageFunction &function,
                              bool no_external_blocks, FlowQuestions *asked) {
  // Every walk's questions are noted: the earlier ones bound the tables of the last.
  auto walk_with = [&](std::vector<entry_limit> limits, bool exclusive) {
    auto walk =
        std::make_unique<function_walk>(image, function, std::move(limits), exclusive, asked);
    walk->run();
    return walk;
  };
  // Tables are bounded by walks that decode every path, overlapping or not:
  // an entry that lands inside an instruction decoded from elsewhere is past
  // the table's end whichever of the two the descent met first.
  std::vector<entry_limit> settled;
  std::unique_ptr<function_walk> tried = walk_with({}, false);
  // Each round only shortens tables, so a few settle any function.
  for (int round = 0; round < 4; ++round) {
    std::vector<entry_limit> limits = tried->tighter_limits();
    if (limits.empty())
      break;
    settled = limits;
    tried = walk_with(std::move(limits), false);
  }
  // Overlapping instructions (rare: a jump into the middle of one) are then
  // decoded once more, the first decoded keeping its bytes.
  if (tried->overlapped)
    tried = walk_with(std::move(settled), true);
  function_walk &walk = *tried;
  FunctionFlow flow = build_flow(walk.items, walk.targets, walk.leaders, function,
                                 no_external_blocks, [&](uint32_t ea) {
                                   decoded_instruction d;
                                   return walk.x86.decode(ea, d) ? d.insn.length : 0u;
                                 });
  std::sort(walk.refused.begin(), walk.refused.end());
  flow.jumps_into_instructions = jumps_into_instructions(walk.items, walk.targets, walk.refused);
  flow.returns = walk.undecoded || flow.own_block_count == 0;
  for (const code_item &item : walk.items) {  // sorted by build_flow
    flow.returns = flow.returns || item.leaves || item.unresolved;
    if (item.tail_call)
      flow.tail_calls.push_back(item.address);
  }
  return flow;
}

}  // namespace x86

}  // namespace sim
