/*
 * Reads a text description of functions, blocks, marked bytes and segments, and fills a database
 * from it. Parsing comes first and only collects: each line goes to a directive's handler, which
 * checks it, counts it against the limits and stores it with its line number. Building then adds
 * segments, functions and marks to the database, in that order, deriving the segments from the
 * ranges when none are given. A bad line throws inside the parser and comes out as false with an
 * error of the form "name:line: reason".
 */
#include "fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "words.hpp"

namespace sim::app {

namespace {

// Used for blocks that list no heads of their own.
constexpr ea_t DEFAULT_HEAD_STEP = 4;

std::string hex(ea_t ea) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "0x00000000";
  // Fills the eight digits from the right, positions 9 down to 2, leaving "0x" alone: 0x1a puts
  // 'a' at 9 and '1' at 8, giving 0x0000001a.
  for (int i = 9; i >= 2; --i, ea >>= 4)
    text[static_cast<size_t>(i)] = digits[ea & 15];
  return text;
}

// A parse failure at one line; caught in parse_fixture.
struct ParseError {
  // Without file name or line number, which parse_fixture adds.
  std::string reason;
};

// Digits in base 16 after "0x", else base 10; the value must fit `limit`.
bool parse_magnitude(const std::string &text, size_t pos, uint64_t limit, uint64_t &out) {
  unsigned base = 10;
  if (text.size() > pos + 1 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  // Catches an empty token, a lone sign and a bare "0x", all of which have no digit left at pos.
  if (pos >= text.size())
    return false;
  uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (digit >= base)
      return false;
    value = value * base + digit;
    // Checked after every digit, so value is within limit before the next multiplication. With a
    // 32-bit limit it stays below 2^36 even in base 16, and a long token cannot wrap round to a
    // small number.
    if (value > limit)
      return false;
  }
  out = value;
  return true;
}

std::string quoted(const std::string &token) {
  std::string shown;
  for (char c : token) {
    // Tested before each character, so a token of exactly 40 is shown whole. An escape counts as
    // four, so the text may reach 43 before the dots.
    if (shown.size() >= 40) {
      shown += "...";
      break;
    }
    // Bytes from 0x80 up may be negative as char; unsigned, they compare as meant and index digits
    // correctly. Byte 0xe9 is shown as \xe9.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      static const char digits[] = "0123456789abcdef";
      shown += "\\x";
      shown += digits[u >> 4];
      shown += digits[u & 15];
    } else {
      shown += c;
    }
  }
  return "'" + shown + "'";
}

ea_t address(const std::string &token) {
  uint64_t value = 0;
  // Takes 0 to 0xffffffff, decimal or hexadecimal; a sign is no digit and is refused.
  if (!parse_magnitude(token, 0, 0xFFFFFFFFu, value))
    throw ParseError{"bad address " + quoted(token)};
  return static_cast<ea_t>(value);
}

uint64_t count(const std::string &token, uint64_t limit) {
  uint64_t value = 0;
  if (!parse_magnitude(token, 0, limit, value))
    throw ParseError{"bad count " + quoted(token) + " (at most " + std::to_string(limit) + ")"};
  return value;
}

// Only the int range is checked: negative numbers and numbers beyond the function's last block are
// kept as written.
int successor_number(const std::string &token) {
  const bool negative = !token.empty() && token[0] == '-';
  const size_t pos = !token.empty() && (token[0] == '-' || token[0] == '+') ? 1 : 0;
  uint64_t magnitude = 0;
  // The negative side reaches one further, as int does: -2147483648 is accepted, +2147483648 is
  // not.
  if (!parse_magnitude(token, pos, negative ? 0x80000000u : 0x7FFFFFFFu, magnitude))
    throw ParseError{"successor " + quoted(token) + " is no number in the int range"};
  // Negated in 64 bits, because 2147483648 does not fit an int before the sign is applied.
  return negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                  : static_cast<int>(magnitude);
}

std::string name_token(const std::string &token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
      throw ParseError{"bad name " + quoted(token) + " (printable ASCII only)"};
  }
  return token;
}

// Holds the state of one fixture while its lines arrive. They must come in file order, since a
// block joins the function read last, and the totals run over the whole text.
class FixtureParser {
 public:
  Fixture fixture;

  void line(int number, const std::vector<std::string> &t) {
    // Set before any handler runs: functions, marks and segments are stamped with it for later
    // messages.
    line_ = number;
    // Read unchecked, so a line must have at least one token.
    const std::string &verb = t[0];
    if (verb == "function")
      function(t);
    else if (verb == "block")
      block(t);
    else if (verb == "code" || verb == "data" || verb == "unknown")
      item(t);
    else if (verb == "segment")
      segment(t);
    else if (verb == "generate")
      generate(t);
    else
      throw ParseError{"unknown directive " + quoted(verb) +
                       " (function, block, code, data, unknown, segment, generate)"};
  }

 private:
  void expect(const std::vector<std::string> &t, size_t min, size_t max, const char *usage) {
    // The counts include the directive itself: "function NAME START END" is 4.
    if (t.size() < min || t.size() > max)
      throw ParseError{std::string("expected: ") + usage};
  }

  void range(ea_t start, ea_t end) {
    // Ranges are half-open and may not be empty here. As an end is at most 0xffffffff, the last
    // byte such a range can hold is 0xfffffffe.
    if (end <= start)
      throw ParseError{"end " + hex(end) + " is not above start " + hex(start)};
  }

  void add_mark(ea_t start, ea_t end, flags_t head) {
    // Overlapping marks count each time, so this bounds the marking work, not the number of
    // distinct bytes.
    marked_ += end - start;
    if (marked_ > FIXTURE_MAX_MARKED)
      throw ParseError{"too many marked bytes (at most " + std::to_string(FIXTURE_MAX_MARKED) +
                       ")"};
    fixture.marks.push_back(FixtureMark{start, end, head, line_});
  }

  void add_blocks(uint64_t n) {
    blocks_ += n;
    if (blocks_ > FIXTURE_MAX_BLOCKS)
      throw ParseError{"too many blocks (at most " + std::to_string(FIXTURE_MAX_BLOCKS) + ")"};
  }

  // Heads every DEFAULT_HEAD_STEP bytes of [start, end).
  void default_heads(ea_t start, ea_t end) {
    // A block may be empty or reversed, and then gets no heads; without this return the
    // subtraction below would wrap to a huge count.
    if (end <= start)
      return;
    marked_ += end - start;
    if (marked_ > FIXTURE_MAX_MARKED)
      throw ParseError{"too many marked bytes (at most " + std::to_string(FIXTURE_MAX_MARKED) +
                       ")"};
    // One mark with a step stands for all the heads, however long the block is.
    fixture.marks.push_back(FixtureMark{start, end, FF_CODE, line_, DEFAULT_HEAD_STEP});
  }

  // The reference holds only until the next function is added, which may move the vector's
  // elements.
  FixtureFunction &current() {
    if (fixture.functions.empty())
      throw ParseError{"block before any function"};
    return fixture.functions.back();
  }

  void function(const std::vector<std::string> &t) {
    expect(t, 4, 4, "function NAME START END");
    FixtureFunction fn;
    fn.name = name_token(t[1]);
    fn.start = address(t[2]);
    fn.end = address(t[3]);
    fn.line = line_;
    range(fn.start, fn.end);
    fixture.functions.push_back(std::move(fn));
  }

  // block START END [-> SUCCESSOR...] [: HEAD...]
  void block(const std::vector<std::string> &t) {
    if (t.size() < 3)
      throw ParseError{"expected: block START END [-> SUCCESSOR...] [: HEAD...]"};
    FixtureFunction &fn = current();
    BlockSpec made;
    made.start = address(t[1]);
    made.end = address(t[2]);
    // i walks the optional parts in their fixed order. In "block 0x10 0x20 -> 1 2 : 0x10 0x14" it
    // takes successors at tokens 4 and 5, stops at the ':' at 6, and reads heads from 7.
    size_t i = 3;
    if (i < t.size() && t[i] == "->") {
      for (++i; i < t.size() && t[i] != ":"; ++i)
        made.successors.push_back(successor_number(t[i]));
    }
    // Kept apart from heads being empty: a ':' with nothing after it means no heads at all, while
    // no ':' means the default ones.
    bool explicit_heads = false;
    std::vector<ea_t> heads;
    if (i < t.size() && t[i] == ":") {
      explicit_heads = true;
      for (++i; i < t.size(); ++i)
        heads.push_back(address(t[i]));
    }
    if (i < t.size())
      throw ParseError{"unexpected " + quoted(t[i]) +
                       " (successors follow '->', heads follow ':')"};
    add_blocks(1);
    if (explicit_heads) {
      // Sorted without duplicates, so that the next entry is strictly above and no item comes out
      // with zero length.
      std::vector<ea_t> sorted = heads;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      for (size_t k = 0; k < sorted.size(); ++k) {
        const ea_t head = sorted[k];
        // A head inside the block reaches the next head or the block's end;
        // any other head is a one-byte instruction.
        ea_t end = head + 1;
        // For a block 0x10 to 0x20 with heads 0x10, 0x14 and 0x30, the items are 0x10-0x14,
        // 0x14-0x20 and, outside the block, 0x30-0x31.
        if (made.start <= head && head < made.end)
          end = k + 1 < sorted.size() && sorted[k + 1] < made.end ? sorted[k + 1] : made.end;
        // Only head 0xffffffff gets here: adding 1 wraps its end to 0.
        if (end <= head)
          throw ParseError{"head " + hex(head) + " has no byte below 0xffffffff"};
        add_mark(head, end, FF_CODE);
      }
    } else {
      default_heads(made.start, made.end);
    }
    // A block's number, as successors use it, is its position in this vector, from 0.
    fn.blocks.push_back(std::move(made));
  }

  void item(const std::vector<std::string> &t) {
    expect(t, 3, 3, "code|data|unknown START END");
    const ea_t start = address(t[1]);
    const ea_t end = address(t[2]);
    range(start, end);
    // The whole range becomes one mark without a step, so "code 0x10 0x20" is a single 16-byte
    // item, not four of 4 bytes.
    add_mark(start, end, t[0] == "code" ? FF_CODE : t[0] == "data" ? FF_DATA : FF_UNK);
  }

  // segment START END [NAME] [code|data]
  void segment(const std::vector<std::string> &t) {
    expect(t, 3, 5, "segment START END [NAME] [code|data]");
    FixtureSegment seg;
    seg.start = address(t[1]);
    seg.end = address(t[2]);
    seg.line = line_;
    // Numbered by all segments so far, named ones included: an unnamed one after two others is
    // seg2.
    seg.name = "seg" + std::to_string(fixture.segments.size());
    range(seg.start, seg.end);
    // The fourth token may be a name or a kind, and the kind wins, so no segment can be named
    // "code" or "data". A name is accepted only in that place, before the kind.
    for (size_t i = 3; i < t.size(); ++i) {
      if (t[i] == "code")
        seg.executable = true;
      else if (t[i] == "data")
        seg.executable = false;
      else if (i == 3)
        seg.name = name_token(t[i]);
      else
        throw ParseError{"unexpected " + quoted(t[i]) + " (code or data)"};
    }
    mapped_ += seg.end - seg.start;
    if (mapped_ > FIXTURE_MAX_MAPPED)
      throw ParseError{"segments map more than " + std::to_string(FIXTURE_MAX_MAPPED) + " bytes"};
    fixture.segments.push_back(std::move(seg));
  }

  // generate cycle|chain NAME START BLOCKS SIZE
  void generate(const std::vector<std::string> &t) {
    expect(t, 6, 6, "generate cycle|chain NAME START BLOCKS SIZE");
    const bool cycle = t[1] == "cycle";
    if (!cycle && t[1] != "chain")
      throw ParseError{"unknown shape " + quoted(t[1]) + " (cycle or chain)"};
    FixtureFunction fn;
    fn.name = name_token(t[2]);
    fn.start = address(t[3]);
    fn.line = line_;
    const uint64_t blocks = count(t[4], FIXTURE_MAX_BLOCKS);
    const uint64_t size = count(t[5], FIXTURE_MAX_MARKED);
    if (blocks == 0 || size == 0)
      throw ParseError{"BLOCKS and SIZE must be at least 1"};
    // Computed in 64 bits, so that a function running past the 32-bit range is seen instead of
    // wrapping. An end of exactly 0xffffffff still passes.
    const uint64_t end = fn.start + blocks * size;
    if (end > 0xFFFFFFFFu)
      throw ParseError{"the generated function passes 0xffffffff"};
    fn.end = static_cast<ea_t>(end);
    add_blocks(blocks);
    // Tests the total before any block is built; marked_ itself grows in default_heads, block by
    // block, so adding here too would count twice.
    if (marked_ + blocks * size > FIXTURE_MAX_MARKED)
      throw ParseError{"too many marked bytes (at most " + std::to_string(FIXTURE_MAX_MARKED) +
                       ")"};
    fn.blocks.reserve(static_cast<size_t>(blocks));
    for (uint64_t i = 0; i < blocks; ++i) {
      BlockSpec made;
      made.start = static_cast<ea_t>(fn.start + i * size);
      made.end = static_cast<ea_t>(made.start + size);
      // With START 0x1000, 3 blocks and SIZE 8, blocks start at 0x1000, 0x1008 and 0x1010 with
      // successors 1, 2 and none. A cycle gives the last one successor 0, so a cycle of one block
      // loops to itself.
      if (i + 1 < blocks)
        made.successors.push_back(static_cast<int>(i + 1));
      else if (cycle)
        made.successors.push_back(0);
      default_heads(made.start, made.end);
      fn.blocks.push_back(std::move(made));
    }
    fixture.functions.push_back(std::move(fn));
  }

  int line_ = 0;
  // The totals are 64-bit, so a sum past its limit is still exact when it is compared.
  uint64_t marked_ = 0;
  uint64_t blocks_ = 0;
  uint64_t mapped_ = 0;
};

struct Range {
  uint64_t start;
  uint64_t end;
  int line;
};

// Segments made from the ranges of blocks and marks, merged where they touch.
std::vector<Range> derived_segments(const Fixture &fixture) {
  // A function's own START and END add nothing: only its blocks and the marks do, so a function
  // without either gets no segment.
  std::vector<Range> ranges;
  for (const FixtureFunction &fn : fixture.functions)
    for (const BlockSpec &b : fn.blocks)
      if (b.start < b.end)
        ranges.push_back(Range{b.start, b.end, fn.line});
  // A block's default heads cover exactly the block, which is in already.
  for (const FixtureMark &m : fixture.marks)
    if (m.step == 0)
      ranges.push_back(Range{m.start, m.end, m.line});
  // Stable, so among ranges with the same start the one entered first stays first, and a merged
  // range reports that one's line.
  std::stable_sort(ranges.begin(), ranges.end(),
            [](const Range &a, const Range &b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range &r : ranges) {
    // Touching counts as overlapping: 0-4 and 4-8 become 0-8, while 9-12 starts a new range. The
    // maximum keeps a range that lies inside the previous one from shortening it.
    if (!merged.empty() && r.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

uint64_t mapped_part(const std::vector<Database::Segment> &segments, ea_t start, ea_t end) {
  uint64_t total = 0;
  for (const Database::Segment &s : segments) {
    // Sums the overlap with each segment, which is right only while segments are disjoint. A mark
    // 0x10-0x30 against a segment 0x20-0x40 gives 0x20 to 0x30, 16 bytes.
    const uint64_t lo = std::max<uint64_t>(s.start, start);
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(s.start) + s.size, end);
    if (lo < hi)
      total += hi - lo;
  }
  return total;
}

std::string at(const std::string &name, int line, const std::string &reason) {
  return name + ":" + std::to_string(line) + ": " + reason;
}

}  // namespace

bool is_fixture_directive(const std::string &word) {
  // Must name the same words as the dispatch in FixtureParser::line.
  static const char *const directives[] = {"function", "block",   "code",    "data",
                                           "unknown",  "segment", "generate"};
  for (const char *directive : directives)
    if (word == directive)
      return true;
  return false;
}

std::optional<Fixture> parse_fixture(const std::string &name, const std::string &text,
                                     std::string &error) {
  FixtureParser parser;
  const bool read = for_each_line(text, [&](int number, const std::vector<std::string> &tokens) {
    // The exception is caught within the callback, so it never passes through for_each_line.
    try {
      parser.line(number, tokens);
      return true;
    } catch (const ParseError &e) {
      error = at(name, number, e.reason);
      return false;
    }
  });
  if (!read)
    return std::nullopt;
  // A member of a local is not moved implicitly on return; without the move the whole fixture
  // would be copied.
  return std::move(parser.fixture);
}

bool build_fixture(const std::string &name, const Fixture &fixture, Database &db,
                   std::string &error) {
  if (fixture.segments.empty()) {
    // The total is checked over all ranges before the first segment is added, so this failure
    // leaves db untouched.
    uint64_t mapped = 0;
    const std::vector<Range> ranges = derived_segments(fixture);
    for (const Range &r : ranges) {
      mapped += r.end - r.start;
      if (mapped > FIXTURE_MAX_MAPPED) {
        error = at(
            name, r.line,
            "the fixture's ranges map more than " + std::to_string(FIXTURE_MAX_MAPPED) + " bytes");
        return false;
      }
    }
    int n = 0;
    for (const Range &r : ranges)
      db.add_segment("fixture" + std::to_string(n++), static_cast<ea_t>(r.start),
                     static_cast<ea_t>(r.end - r.start), true);
  } else {
    // A sorted copy serves the overlap test, where comparing neighbours is enough; segments that
    // only touch pass. They are added below in the order of the file.
    std::vector<FixtureSegment> sorted = fixture.segments;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const FixtureSegment &a, const FixtureSegment &b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].start < sorted[i - 1].end) {
        error = at(name, std::max(sorted[i].line, sorted[i - 1].line), "segments overlap");
        return false;
      }
    for (const FixtureSegment &s : fixture.segments)
      db.add_segment(s.name, s.start, s.end - s.start, s.executable);
    // Counts marked bytes that no segment covers, over all marks. It needs the segments in db
    // already, so on this failure they have been added.
    uint64_t loose = 0;
    for (const FixtureMark &m : fixture.marks) {
      loose += (m.end - m.start) - mapped_part(db.segments(), m.start, m.end);
      if (loose > FIXTURE_MAX_LOOSE) {
        error = at(name, m.line,
                   "more than " + std::to_string(FIXTURE_MAX_LOOSE) +
                       " marked bytes outside every segment");
        return false;
      }
    }
  }
  for (const FixtureFunction &f : fixture.functions) {
    Function &fn = db.add_function(f.start, f.end, f.name);
    fn.blocks = f.blocks;
  }
  // Applied in file order, so where two marks cover the same byte the later one is written last.
  for (const FixtureMark &m : fixture.marks) {
    if (m.head == FF_UNK) {
      for (uint64_t ea = m.start; ea < m.end; ++ea)
        db.set_flags(static_cast<ea_t>(ea), FF_UNK);
    } else if (m.step != 0) {
      db.mark_items(m.start, m.end, m.step, m.head);
    } else {
      db.mark_item(m.start, m.end, m.head);
    }
  }
  return true;
}

bool load_fixture_file(const std::string &path, const std::string &shown_name, Database &db,
                       std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = shown_name + ": cannot open the fixture";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<Fixture> fixture = parse_fixture(shown_name, text.str(), error);
  // Building is skipped when parsing failed, and error then keeps the parser's message.
  return fixture && build_fixture(shown_name, *fixture, db, error);
}

}  // namespace sim::app
