/*
 * Keeps an address space in memory: segment bytes with patches over them, an item class and a
 * colour per address, and functions. Segment state sits in pages made on the first write that
 * needs one; addresses outside every segment use the loose maps. segments_ and states_ run in
 * parallel, sorted by start, and find_segment gives the index into both. Functions are sorted on
 * the first lookup by address or record after one is added. With an analyzer, function_at and
 * chart_view mark a function on first use, and patch withdraws those marks.
 */
#include "database.hpp"

#include <algorithm>
#include <functional>

namespace sim {

namespace {
// Flags are kept as their class bits, one byte per address.
uint8_t class_bits(flags_t flags) { return static_cast<uint8_t>((flags & MS_CLASS) >> 9); }
flags_t class_flags(uint8_t stored) { return static_cast<flags_t>(stored) << 9; }
}  // namespace

// The bytes are not copied: data must stay valid while the segment is read, which is what owner is
// for. Without an owner the caller has to keep them alive.
void Database::add_segment(std::string name, ea_t start, ea_t size, const uint8_t *data,
                           size_t stored, std::shared_ptr<const void> owner, bool executable) {
  Segment seg;
  seg.name = std::move(name);
  seg.start = start;
  seg.size = size;
  seg.data = data;
  seg.stored = std::min<size_t>(stored, size);
  seg.executable = executable;
  SegmentState state;
  state.owner = std::move(owner);
  // Rounds up, so a part-filled last page gets a slot too. The slots start null: the pages
  // themselves are made only once something is marked or coloured.
  const size_t pages = (static_cast<size_t>(size) + PAGE_SIZE - 1) >> PAGE_BITS;
  state.flag_pages.resize(pages);
  state.color_pages.resize(pages);
  auto at = std::upper_bound(segments_.begin(), segments_.end(), start,
                             [](ea_t ea, const Segment &s) { return ea < s.start; });
  // Taken before the insert, which invalidates at; the same index then keeps states_ in step with
  // segments_.
  const auto index = at - segments_.begin();
  segments_.insert(at, std::move(seg));
  states_.insert(states_.begin() + index, std::move(state));
}

void Database::add_segment(std::string name, ea_t start, std::vector<uint8_t> bytes,
                           bool executable) {
  // The vector moves into shared storage before data() is taken, and the segment's state holds a
  // share of it, so the pointer stays valid.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  add_segment(std::move(name), start, static_cast<ea_t>(owned->size()), owned->data(),
              owned->size(), owned, executable);
}

void Database::add_segment(std::string name, ea_t start, ea_t size, bool executable) {
  add_segment(std::move(name), start, size, nullptr, 0, nullptr, executable);
}

size_t Database::find_segment(ea_t ea) const {
  // Runs of calls (an instruction's marks, a loop's colours) stay in one
  // segment: the last one found is tried first.
  const size_t hint = last_segment_.load(std::memory_order_relaxed);
  // Unsigned subtraction tests both ends at once: with a start of 0x1000, address 0x0FFF wraps to
  // a huge offset and fails. An outdated hint fails too and only costs the search below.
  if (hint < segments_.size() && ea - segments_[hint].start < segments_[hint].size)
    return hint;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), ea,
                             [](ea_t a, const Segment &s) { return a < s.start; });
  if (it == segments_.begin())
    return NONE;
  --it;
  // Only the last segment that starts at or below ea is tried, so segments must not overlap. An
  // address in a gap ends here.
  if (ea - it->start >= it->size)
    return NONE;
  const size_t found = static_cast<size_t>(it - segments_.begin());
  last_segment_.store(found, std::memory_order_relaxed);
  return found;
}

size_t Database::segment_after(ea_t ea) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), ea,
                             [](ea_t a, const Segment &s) { return a < s.start; });
  return it == segments_.end() ? NONE : static_cast<size_t>(it - segments_.begin());
}

// ea must lie inside segment seg. A page that was never made reads as class 0, which is
// unexplored.
uint8_t Database::stored_class(size_t seg, ea_t ea) const {
  const ea_t offset = ea - segments_[seg].start;
  const std::unique_ptr<FlagPage> &page = states_[seg].flag_pages[offset >> PAGE_BITS];
  return page ? page->get(offset & (PAGE_SIZE - 1)) : 0;
}

flags_t Database::flags(ea_t ea) const {
  const size_t seg = find_segment(ea);
  if (seg != NONE)
    return class_flags(stored_class(seg, ea));
  auto it = loose_flags_.find(ea);
  return it == loose_flags_.end() ? 0 : it->second;
}

// Only the class bits of value are kept. Outside the segments a zero class erases the entry
// instead of storing it, so next_state_outside stops only at addresses that have a class or a
// colour.
void Database::set_flags(ea_t ea, flags_t value) {
  const size_t seg = find_segment(ea);
  if (seg == NONE) {
    if ((value & MS_CLASS) == 0)
      loose_flags_.erase(ea);
    else
      loose_flags_[ea] = value & MS_CLASS;
    return;
  }
  const ea_t offset = ea - segments_[seg].start;
  std::unique_ptr<FlagPage> &page = states_[seg].flag_pages[offset >> PAGE_BITS];
  if (!page) {
    if ((value & MS_CLASS) == 0)
      return;
    page = std::make_unique<FlagPage>();
  }
  page->set(offset & (PAGE_SIZE - 1), class_bits(value));
}

// Gives start the class of head and the rest of the range up to end FF_TAIL. Whatever was marked
// there before is overwritten.
void Database::mark_item(ea_t start, ea_t end, flags_t head) {
  if (start >= end)
    return;
  const size_t seg = find_segment(start);
  if (seg == NONE || end - segments_[seg].start > segments_[seg].size) {
    // Across a segment's end or outside every segment: address by address.
    set_flags(start, head);
    for (ea_t ea = start + 1; ea < end; ++ea)
      set_flags(ea, FF_TAIL);
    return;
  }
  std::vector<std::unique_ptr<FlagPage>> &pages = states_[seg].flag_pages;
  const uint64_t stop = end - segments_[seg].start;
  uint8_t value = class_bits(head);
  for (uint64_t offset = start - segments_[seg].start; offset < stop;) {
    std::unique_ptr<FlagPage> &page = pages[offset >> PAGE_BITS];
    if (!page)
      page = std::make_unique<FlagPage>();
    // The first offset past this page, or stop if that comes sooner, so the page is looked up once
    // and not for every address.
    const uint64_t page_stop = std::min<uint64_t>(stop, (offset | (PAGE_SIZE - 1)) + 1);
    for (; offset < page_stop; ++offset) {
      page->set(static_cast<ea_t>(offset & (PAGE_SIZE - 1)), value);
      // Only the very first address gets the head; value stays a tail from here on, across page
      // borders too.
      value = class_bits(FF_TAIL);
    }
  }
}

void Database::mark_items(ea_t start, ea_t end, ea_t step, flags_t head) {
  if (step == 0)
    step = 1;
  // Counts in 64 bits so that a step past the highest address cannot wrap and start over. The last
  // item is cut at end: 0 to 10 by 4 gives 0-4, 4-8 and 8-10.
  for (uint64_t ea = start; ea < end; ea += step)
    mark_item(static_cast<ea_t>(ea), static_cast<ea_t>(std::min<uint64_t>(ea + step, end)), head);
}

std::optional<uint8_t> Database::byte(ea_t ea) const {
  const size_t seg = find_segment(ea);
  if (seg == NONE)
    return std::nullopt;
  if (!patches_.empty()) {
    auto it = patches_.find(ea);
    if (it != patches_.end())
      return it->second;
  }
  const Segment &s = segments_[seg];
  const ea_t offset = ea - s.start;
  // Mapped addresses past the stored bytes read as 0. A segment without bytes has stored 0, so its
  // null data is not touched.
  return offset < s.stored ? s.data[offset] : uint8_t{0};
}

ea_t Database::next_state_outside(ea_t ea) const {
  const auto flags = loose_flags_.lower_bound(ea);
  const auto colors = loose_colors_.lower_bound(ea);
  // NO_ADDRESS stands for "none left" in either map, and so has to compare above the real
  // addresses for min to work.
  return std::min(flags == loose_flags_.end() ? NO_ADDRESS : flags->first,
                  colors == loose_colors_.end() ? NO_ADDRESS : colors->first);
}

std::optional<uint8_t> Database::patch(ea_t ea, uint8_t value) {
  const std::optional<uint8_t> old = byte(ea);
  if (!old)
    return old;
  patches_[ea] = value;
  // The analyzer learns of the new byte before the marks go, so that the next prepare works from
  // it. Without an analyzer the marks stay as they are.
  if (analyzer_) {
    analyzer_->patched(ea, value);
    forget_marks(ea);
  }
  return old;
}

// Clears the classes of prepared functions that reach ea and lets prepare mark them again.
// Functions with blocks of their own are passed over, since the analyzer never marks those.
void Database::forget_marks(ea_t ea) {
  if (!sorted_)
    sort_functions();
  auto it = std::upper_bound(by_start_.begin(), by_start_.end(), ea,
                             [](ea_t a, const Function *f) { return a < f->start; });
  // As find_function looks: a few starts down, every one that reaches ea.
  for (int tries = 0; tries < 16 && it != by_start_.begin(); ++tries) {
    const Function &fn = **--it;
    Record *record = record_of(&fn);
    if (ea >= fn.end || fn.blocks || record == nullptr || !record->prepared)
      continue;
    record->prepared = false;
    // Only mapped addresses hold marks: a function may reach far past its
    // segment's bytes.
    for (const Segment &s : segments_) {
      // The overlap of segment and function, in 64 bits because a segment's end may lie just past
      // the highest address. Without an overlap from is not below to, and the loop does nothing.
      const uint64_t from = std::max<uint64_t>(s.start, fn.start);
      const uint64_t to = std::min<uint64_t>(uint64_t(s.start) + s.size, fn.end);
      for (uint64_t a = from; a < to; ++a)
        set_flags(static_cast<ea_t>(a), 0);
    }
  }
}

// Searches strictly after ea and below maxea; ea itself is not tested. The answer is NO_ADDRESS
// when nothing matches.
ea_t Database::next_that(ea_t ea, ea_t maxea, testf_t *testf, void *ud) const {
  // Asked once up front: it decides whether gaps between segments can be skipped or have to be
  // walked.
  const bool unexplored_matches = testf(0, ud);
  for (ea_t a = ea; a != NO_ADDRESS && a + 1 < maxea;) {
    ++a;
    const size_t seg = find_segment(a);
    if (seg != NONE) {
      // Walk the segment's pages directly, up to its end or the bound.
      const Segment &s = segments_[seg];
      const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(s.start) + s.size, maxea);
      const std::vector<std::unique_ptr<FlagPage>> &pages = states_[seg].flag_pages;
      for (;;) {
        const ea_t offset = a - s.start;
        const std::unique_ptr<FlagPage> &page = pages[offset >> PAGE_BITS];
        if (testf(page ? class_flags(page->get(offset & (PAGE_SIZE - 1))) : 0, ud))
          return a;
        // Leaves with a on the last address tested; the outer loop then steps into what follows
        // the segment, or ends at maxea.
        if (static_cast<uint64_t>(a) + 1 >= stop)
          break;
        ++a;
      }
      continue;
    }
    auto loose = loose_flags_.find(a);
    if (testf(loose == loose_flags_.end() ? 0 : loose->second, ud))
      return a;
    // Unmapped addresses are unexplored: jump over the gap to the next
    // segment when unexplored addresses cannot match.
    if (!unexplored_matches) {
      const size_t next = segment_after(a);
      if (next == NONE)
        break;
      // One short of the segment, because the loop adds one before it looks.
      a = segments_[next].start - 1;
    }
  }
  return NO_ADDRESS;
}

// Records and the sorted list hold the addresses of functions, so functions_ must not move its
// elements as it grows. The new function is not in by_start_ until the next lookup sorts again.
Function &Database::add_function(ea_t start, ea_t end, Name name) {
  functions_.push_back(Function{start, end, std::move(name), std::nullopt});
  records_.push_back({&functions_.back(), false});
  sorted_ = false;
  return functions_.back();
}

void Database::sort_functions() const {
  by_start_.clear();
  for (const Function &fn : functions_)
    by_start_.push_back(&fn);
  // Stable, so functions with the same start keep the order they were added in; a search from the
  // top then meets the latest first.
  std::stable_sort(by_start_.begin(), by_start_.end(),
                   [](const Function *a, const Function *b) { return a->start < b->start; });
  // Ordered by address in memory for the binary search in record_of. std::less gives pointers a
  // total order, which a plain < does not promise.
  std::sort(records_.begin(), records_.end(), [](const Record &a, const Record &b) {
    return std::less<const Function *>()(a.function, b.function);
  });
  sorted_ = true;
}

const std::vector<const Function *> &Database::functions_by_start() const {
  if (!sorted_)
    sort_functions();
  return by_start_;
}

// Compares the pointer without reading through it, so one that belongs to no function simply gives
// null.
Database::Record *Database::record_of(const void *record) const {
  if (!sorted_)
    sort_functions();
  const auto below = [](const Record &r, const void *p) {
    return std::less<const void *>()(r.function, p);
  };
  auto it = std::lower_bound(records_.begin(), records_.end(), record, below);
  return it != records_.end() && it->function == record ? &*it : nullptr;
}

const Function *Database::function_at(ea_t ea) {
  const Function *fn = find_function(ea);
  if (fn != nullptr)
    prepare(*fn);
  return fn;
}

const Function *Database::find_function(ea_t ea) {
  if (!sorted_)
    sort_functions();
  // The first function that starts after ea; the loop walks down from there, so the nearest start
  // that reaches ea wins. A function with 16 or more starts between it and ea is not found.
  auto it = std::upper_bound(by_start_.begin(), by_start_.end(), ea,
                             [](ea_t a, const Function *f) { return a < f->start; });
  // Functions rarely nest: look a few starts down for one that reaches ea.
  for (int tries = 0; tries < 16 && it != by_start_.begin(); ++tries) {
    --it;
    if (ea < (*it)->end)
      return *it;
  }
  return nullptr;
}

// Goes through the functions in the order they were added: the first of several with the same name
// is the answer.
const Function *Database::function_named(const std::string &name) const {
  for (const Function &fn : functions_)
    if (fn.name == name)
      return &fn;
  return nullptr;
}

const Function *Database::function_by_record(const void *record) const {
  const Record *found = record_of(record);
  return found ? found->function : nullptr;
}

void Database::prepare(const Function &fn) {
  Record *record = record_of(&fn);
  if (record == nullptr || record->prepared)
    return;
  // Set before the analyzer runs, so that a lookup of the same function from within mark returns
  // at once instead of recursing.
  record->prepared = true;
  if (analyzer_ && !fn.blocks)
    analyzer_->mark(*this, fn);
}

const std::vector<BlockSpec> *Database::chart_view(const Function &fn, uint32_t chart_flags) {
  if (fn.blocks)
    return &*fn.blocks;
  if (!analyzer_)
    return nullptr;
  // The marks go in before the chart is asked for. A function with blocks of its own has returned
  // above and needs neither.
  prepare(fn);
  return analyzer_->chart(*this, fn, chart_flags);
}

// A copy that the caller may keep. No chart and an empty chart look the same here; chart_view
// tells them apart by null.
std::vector<BlockSpec> Database::chart_of(const Function &fn, uint32_t chart_flags) {
  const std::vector<BlockSpec> *view = chart_view(fn, chart_flags);
  return view ? *view : std::vector<BlockSpec>{};
}

// Counts the flag and colour pages with their palettes and wide arrays. The loose maps, the
// patches and the segment bytes are left out.
size_t Database::state_bytes() const {
  size_t bytes = live_color_pages_.size() * sizeof(ColorPage);
  for (const auto &[seg, number] : live_color_pages_) {
    const ColorPage &page = *states_[seg].color_pages[number];
    bytes += page.palette.capacity() * sizeof(bgcolor_t) + (page.wide ? PAGE_SIZE * sizeof(bgcolor_t) : 0);
  }
  for (const SegmentState &state : states_)
    for (const std::unique_ptr<FlagPage> &page : state.flag_pages)
      bytes += page ? sizeof(FlagPage) : 0;
  return bytes;
}

bgcolor_t Database::color(ea_t ea) const {
  const size_t seg = find_segment(ea);
  if (seg == NONE) {
    auto it = loose_colors_.find(ea);
    return it == loose_colors_.end() ? DEFAULT_COLOR : it->second;
  }
  const ea_t offset = ea - segments_[seg].start;
  const std::unique_ptr<ColorPage> &page = states_[seg].color_pages[offset >> PAGE_BITS];
  return page ? page->get(offset & (PAGE_SIZE - 1)) : DEFAULT_COLOR;
}

// A page starts with one byte per slot: 0 is the default colour and n is palette entry n - 1.
// Overwriting a colour does not free its palette entry.
void Database::ColorPage::put(ea_t slot, bgcolor_t color) {
  if (wide) {
    wide[slot] = color;
    return;
  }
  if (color == DEFAULT_COLOR) {
    index[slot] = 0;
    return;
  }
  auto known = std::find(palette.begin(), palette.end(), color);
  // The 256th different colour has no index left in a byte. The page then changes to one full
  // colour per slot and does not change back.
  if (known == palette.end() && palette.size() == 255) {
    auto all = std::make_unique<bgcolor_t[]>(PAGE_SIZE);
    // Reads the old colours through get while index and palette still hold them; only after that
    // may wide take over and the palette go.
    for (ea_t s = 0; s < PAGE_SIZE; ++s)
      all[s] = get(s);
    all[slot] = color;
    wide = std::move(all);
    palette = {};
    return;
  }
  if (known == palette.end())
    known = palette.insert(palette.end(), color);
  index[slot] = static_cast<uint8_t>(known - palette.begin() + 1);
}

void Database::set_color(ea_t ea, bgcolor_t value) {
  const size_t seg = find_segment(ea);
  if (seg == NONE) {
    auto it = loose_colors_.find(ea);
    if (it != loose_colors_.end()) {
      if (value == DEFAULT_COLOR) {
        loose_colors_.erase(it);
        --colored_count_;
      } else {
        it->second = value;
      }
    } else if (value != DEFAULT_COLOR) {
      loose_colors_.emplace(ea, value);
      ++colored_count_;
    }
    return;
  }
  const ea_t offset = ea - segments_[seg].start;
  const size_t page_number = offset >> PAGE_BITS;
  std::unique_ptr<ColorPage> &page = states_[seg].color_pages[page_number];
  if (!page) {
    if (value == DEFAULT_COLOR)
      return;
    page = std::make_unique<ColorPage>();
    live_color_pages_.emplace(seg, page_number);
  }
  const ea_t slot = offset & (PAGE_SIZE - 1);
  // Read before put overwrites the slot. The counts and bits change only when a slot goes between
  // default and coloured, not when one colour replaces another.
  const bool was = page->get(slot) != DEFAULT_COLOR, is = value != DEFAULT_COLOR;
  page->put(slot, value);
  if (was == is)
    return;
  // One bit per slot in words of 64: slot 70 is bit 6 of word 1.
  const uint64_t bit = uint64_t(1) << (slot & 63);
  if (is) {
    page->used_bits[slot >> 6] |= bit;
    ++page->used;
    ++colored_count_;
    return;
  }
  page->used_bits[slot >> 6] &= ~bit;
  --page->used;
  --colored_count_;
  // A page without colours is dropped together with its entry in live_color_pages_; visit_colored
  // and state_bytes read each listed page without a null check.
  if (page->used == 0) {
    page.reset();
    live_color_pages_.erase({seg, page_number});
  }
}

// Stops as soon as visit answers false. visit must not change colours, since that could remove the
// page or the map entry being walked.
void Database::visit_colored(const std::function<bool(ea_t, bgcolor_t)> &visit) const {
  auto loose = loose_colors_.begin();
  // Loose colours lie outside every segment: merge them in by address.
  const auto next = [&](ea_t ea, bgcolor_t color) {
    for (; loose != loose_colors_.end() && loose->first < ea; ++loose)
      if (!visit(loose->first, loose->second))
        return false;
    return visit(ea, color);
  };
  for (const auto &[seg, number] : live_color_pages_) {
    const ColorPage &page = *states_[seg].color_pages[number];
    const ea_t base = segments_[seg].start + static_cast<ea_t>(number << PAGE_BITS);
    // Skips empty words whole. In the others the lowest set bit is taken and then cleared, so
    // slots come in rising order: bits 1010 give slot 1, then slot 3.
    for (size_t word = 0; word < PAGE_SIZE / 64; ++word)
      for (uint64_t bits = page.used_bits[word]; bits != 0; bits &= bits - 1) {
        const ea_t slot = static_cast<ea_t>(word * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        if (!next(base + slot, page.get(slot)))
          return;
      }
  }
  // What is left lies above the last coloured page, or is everything when no page has a colour.
  for (; loose != loose_colors_.end(); ++loose)
    if (!visit(loose->first, loose->second))
      return;
}

std::vector<std::pair<ea_t, bgcolor_t>> Database::colored() const {
  std::vector<std::pair<ea_t, bgcolor_t>> all;
  all.reserve(colored_count_);
  visit_colored([&](ea_t ea, bgcolor_t color) {
    all.emplace_back(ea, color);
    return true;
  });
  return all;
}

}  // namespace sim
