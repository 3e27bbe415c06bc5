#include "loop_stream.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>

namespace sim::app {

namespace {

// One description of each type serves both directions: field(io, x) writes x
// to an Out and reads it from an In. Writing counts the bytes first (Size),
// then writes them into a buffer of that size (Out): a large function's
// findings are tens of megabytes in millions of small fields, and a growing
// string would copy them over again.
struct Size {
  static constexpr bool reading = false;
  size_t bytes = 0;
  bool ok = true;
  template <class T>
  void value(T &) {
    static_assert(std::is_arithmetic_v<T>);
    bytes += sizeof(T);
  }
  void put(const void *, size_t size) { bytes += size; }
  bool room(size_t) const { return true; }
};

struct Out {
  static constexpr bool reading = false;
  char *at, *end;
  bool ok = true;
  template <class T>
  void value(T &v) {
    static_assert(std::is_arithmetic_v<T>);
    put(&v, sizeof(T));
  }
  void put(const void *from, size_t size) {
    assert(static_cast<size_t>(end - at) >= size && "the fields outgrew their count");
    if (size != 0)
      std::memcpy(at, from, size);
    at += size;
  }
  bool room(size_t) const { return true; }
};

struct In {
  static constexpr bool reading = true;
  const char *at, *end;
  bool ok = true;
  template <class T>
  void value(T &v) {
    static_assert(std::is_arithmetic_v<T>);
    if (!room(sizeof(T))) {
      v = T{};
      return;
    }
    std::memcpy(&v, at, sizeof(T));
    at += sizeof(T);
  }
  // Whether n more bytes are there; a count beyond them is no list's.
  bool room(size_t n) {
    if (static_cast<size_t>(end - at) < n)
      ok = false;
    return ok;
  }
};

template <class IO, class T, class Each>
void list(IO &io, std::vector<T> &items, Each each) {
  uint32_t count = static_cast<uint32_t>(items.size());
  io.value(count);
  if constexpr (IO::reading) {
    if (!io.room(count))  // every item takes a byte at least
      return;
    items.resize(count);
  }
  for (T &item : items) {
    if (!io.ok)
      return;
    each(item);
  }
}

template <class IO, class T, class Each>
void maybe(IO &io, std::optional<T> &item, Each each) {
  bool there = item.has_value();
  io.value(there);
  if constexpr (IO::reading)
    if (there)
      item.emplace();
  if (there)
    each(*item);
}

template <class IO>
void text(IO &io, std::string &s) {
  uint32_t size = static_cast<uint32_t>(s.size());
  io.value(size);
  if constexpr (IO::reading) {
    if (!io.room(size))
      return;
    s.assign(io.at, size);
    io.at += size;
  } else {
    io.put(s.data(), s.size());
  }
}

// Numbers, or records whose bytes are their fields with no padding between
// them, as one run of bytes: the same bytes as one field at a time. A large
// function's nests leave by hundreds of thousands of edges.
template <class IO, class T>
void values(IO &io, std::vector<T> &items) {
  static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T> &&
                !std::is_same_v<T, bool>);
  uint32_t count = static_cast<uint32_t>(items.size());
  io.value(count);
  if constexpr (IO::reading)
    if (!io.room(count))  // so that the size below cannot wrap
      return;
  const size_t size = sizeof(T) * size_t{count};
  if constexpr (IO::reading) {
    if (!io.room(size))
      return;
    items.resize(count);
    if (size != 0)
      std::memcpy(static_cast<void *>(items.data()), io.at, size);
    io.at += size;
  } else {
    io.put(items.data(), size);
  }
}

template <class IO>
void texts(IO &io, std::vector<std::string> &items) {
  list(io, items, [&](std::string &s) { text(io, s); });
}

template <class IO>
void field(IO &io, analysis::Induction &i) {
  text(io, i.location);
  io.value(i.step);
  maybe(io, i.start, [&](int64_t &v) { io.value(v); });
  maybe(io, i.bound, [&](int64_t &v) { io.value(v); });
}

template <class IO>
void field(IO &io, analysis::MemoryWalk &w) {
  text(io, w.operand);
  io.value(w.stride);
  io.value(w.width);
  io.value(w.load);
  io.value(w.store);
  io.value(w.table);
  io.value(w.table_address);
  text(io, w.table_name);
}

template <class IO>
void field(IO &io, analysis::LoopTraits &t) {
  texts(io, t.conditions);
  values(io, t.exit_condition);
  maybe(io, t.trip_count, [&](uint64_t &v) { io.value(v); });
  maybe(io, t.induction, [&](analysis::Induction &i) { field(io, i); });
  texts(io, t.calls);
  io.value(t.more_calls);
  io.value(t.indirect_call);
  list(io, t.walks, [&](analysis::MemoryWalk &w) { field(io, w); });
  io.value(t.more_walks);
  texts(io, t.tags);
  io.value(t.flattening);
}

template <class IO>
void field(IO &io, sim::view::LoopFacts &f) {
  io.value(f.loop);
  io.value(f.parent);
  io.value(f.depth);
  io.value(f.header);
  io.value(f.header_ea);
  io.value(f.reducible);
  values(io, f.entries);
  values(io, f.entry_eas);
  values(io, f.exits);
  io.value(f.block_count);
  io.value(f.instruction_count);
  field(io, f.traits);
}

// A function as its place in the run.
class RunPlaces {
 public:
  RunPlaces(const Function *const *fns, size_t count) : fns_(fns), count_(count) {}
  template <class IO>
  void field(IO &io, const Function *&fn) {
    uint32_t place = 0;
    if constexpr (!IO::reading) {
      const std::optional<uint32_t> found = place_of(fn);
      io.ok = io.ok && found.has_value();
      place = found.value_or(0);
    }
    io.value(place);
    if constexpr (IO::reading) {
      io.ok = io.ok && place < count_;
      fn = io.ok ? fns_[place] : nullptr;
    }
  }

 private:
  // Each list of rows comes in the run's order: its next place is at or
  // after the last one found, so a walk forward finds it, from the start
  // again for the next list; the map serves any other order.
  std::optional<uint32_t> place_of(const Function *fn) {
    for (; places_.empty() && walks_ < 4; ++walks_, next_ = 0)
      for (size_t i = next_; i < count_; ++i)
        if (fns_[i] == fn) {
          next_ = i;
          return static_cast<uint32_t>(i);
        }
    if (places_.empty())
      for (size_t i = 0; i < count_; ++i)
        places_.emplace(fns_[i], static_cast<uint32_t>(i));
    const auto found = places_.find(fn);
    if (found == places_.end())
      return std::nullopt;
    return found->second;
  }

  const Function *const *fns_;
  size_t count_;
  size_t next_ = 0;
  unsigned walks_ = 0;  // the walks that reached the end without it
  std::unordered_map<const Function *, uint32_t> places_;
};

template <class IO>
void field(IO &io, RunPlaces &places, Unresolved &u) {
  places.field(io, u.function);
  values(io, u.jumps);
  io.value(u.bytes_in_no_block);
}

template <class IO>
void field(IO &io, RunPlaces &places, Findings &findings) {
  list(io, findings.loops, [&](PaintedLoop &l) {
    places.field(io, l.function);
    values(io, l.blocks);
    values(io, l.painted);
    list(io, l.ranges, [&](std::pair<ea_t, ea_t> &r) {
      io.value(r.first);
      io.value(r.second);
    });
    list(io, l.forest, [&](sim::view::LoopFacts &f) { field(io, f); });
  });
  for (std::vector<Unresolved> *jumps : {&findings.unresolved, &findings.into_instructions})
    list(io, *jumps, [&](Unresolved &u) { field(io, places, u); });
}

template <class IO>
void field(IO &io, HostSession::Leftover &left) {
  io.value(left.blocks);
  io.value(left.bytes);
  io.value(left.double_frees);
  io.value(left.foreign_frees);
  io.value(left.unloaded);
}

// The bytes that write(io) puts, counted first, then written.
template <class Write>
std::string encoded(Write write) {
  Size size;
  write(size);
  std::string bytes(size.bytes, '\0');
  Out out{bytes.data(), bytes.data() + bytes.size()};
  write(out);
  assert(out.at == out.end && "the fields fell short of their count");
  return bytes;
}

}  // namespace

std::string encode_findings(Findings &findings, const Function *const *fns, size_t count) {
  return encoded([&](auto &io) {
    RunPlaces places(fns, count);
    field(io, places, findings);
  });
}

bool decode_findings(const std::string &bytes, const Function *const *fns, size_t count,
                     Findings &findings) {
  In in{bytes.data(), bytes.data() + bytes.size()};
  RunPlaces places(fns, count);
  findings = Findings{};
  field(in, places, findings);
  return in.ok && in.at == in.end;
}

std::string encode_leftover(HostSession::Leftover &left) {
  return encoded([&](auto &io) { field(io, left); });
}

bool decode_leftover(const std::string &bytes, HostSession::Leftover &left) {
  In in{bytes.data(), bytes.data() + bytes.size()};
  field(in, left);
  return in.ok && in.at == in.end;
}

}  // namespace sim::app
