/*
 * Turns the text of a loops --json document into an ImageReport. After a schema check, each loop
 * becomes a record with its forest entries inside, and functions are gathered by start address
 * from both the loops and the unresolved jumps. Keys outside the column sets are kept as JSON text
 * in the traits fields. The caller's report is assigned last, so a document that fails halfway
 * leaves it unchanged.
 */
#include "image_report.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace sim::survey {

namespace {

using json = nlohmann::json;

// Schema 2 only added fields to schema 1's loops (what each loop does).
constexpr int OLDEST_LOOPS_SCHEMA = 1, LOOPS_SCHEMA = 2;

// What the database has columns for (or leaves out on purpose: painted
// addresses are as many as the instructions, and counted in `instructions`).
const std::set<std::string> LOOP_COLUMNS = {
    "id",     "function",     "function_start", "function_address", "header_address", "entry_count",
    "blocks", "instructions", "ranges",         "range_addresses",  "painted",        "forest"};
const std::set<std::string> IMAGE_COLUMNS = {"schema",           "binary",     "kind",
                                             "function_count",   "loop_count", "loops",
                                             "unresolved_jumps", "heap",       "heap_clean"};
const std::set<std::string> NEST_COLUMNS = {
    "depth",        "parent", "header",      "header_block", "reducible", "entries",
    "entry_blocks", "exits",  "block_count", "instructions", "tags"};

// Keeps the keys that are not in columns: {"depth": 1, "x": 4} against NEST_COLUMNS gives {"x":
// 4}, and no extra keys give {}. A key that gains a field of its own must join its set, or it is
// stored twice.
json traits_of(const json &object, const std::set<std::string> &columns) {
  json traits = json::object();
  for (auto it = object.begin(); it != object.end(); ++it)
    if (columns.count(it.key()) == 0)
      traits[it.key()] = it.value();
  return traits;
}

// Fields read with at() are required: a missing one throws, which parse_loops_json turns into an
// error for the whole document.
NestRecord nest_of(const json &f, int position) {
  NestRecord n;
  n.position = position;
  n.depth = f.at("depth").get<int>();
  n.parent = f.at("parent").get<int>();
  n.header = f.at("header").get<uint64_t>();
  n.header_block = f.at("header_block").get<int>();
  n.reducible = f.at("reducible").get<bool>();
  const json &entries = f.at("entries");
  const json &exits = f.at("exits");
  n.entry_count = static_cast<int>(entries.size());
  n.exit_count = static_cast<int>(exits.size());
  n.entries = entries.dump();
  n.exits = exits.dump();
  n.block_count = f.at("block_count").get<int>();
  n.instructions = f.at("instructions").get<int>();
  // Tags may be absent, which leaves the list empty; one that is not a string is kept as its JSON
  // text.
  if (const auto tags = f.find("tags"); tags != f.end())
    for (const json &tag : *tags)
      n.tags.push_back(tag.is_string() ? tag.get<std::string>() : tag.dump());
  n.traits = traits_of(f, NEST_COLUMNS).dump();
  return n;
}

LoopRecord loop_of(const json &l) {
  LoopRecord r;
  r.number = l.at("id").get<int>();
  r.function_start = l.at("function_start").get<uint64_t>();
  const std::string header = l.at("header_address").get<std::string>();
  // Base 16 accepts a 0x prefix: "0x401000" gives 4198400. Text that is no number throws a
  // standard exception, not a JSON one.
  r.header = std::stoull(header, nullptr, 16);
  r.block_count = static_cast<int>(l.at("blocks").size());
  r.instructions = l.at("instructions").get<int>();
  r.entry_count = l.at("entry_count").get<int>();
  r.ranges = l.at("ranges").dump();
  r.traits = traits_of(l, LOOP_COLUMNS).dump();
  const json &forest = l.at("forest");
  for (size_t k = 0; k < forest.size(); ++k)
    r.forest.push_back(nest_of(forest[k], static_cast<int>(k)));
  return r;
}

}  // namespace

// Splits at the first space only: "PE x86" gives "PE" and "x86". Without a space the whole text is
// the format and the architecture is empty.
void split_kind(const std::string &kind, std::string &format, std::string &architecture) {
  const size_t space = kind.find(' ');
  format = kind.substr(0, space);
  architecture = space == std::string::npos ? "" : kind.substr(space + 1);
}

bool parse_loops_json(const std::string &text, ImageReport &report, std::string &error) {
  // Painted addresses are dropped while parsing: on a large image they are
  // most of the document.
  const json::parser_callback_t drop_painted = [](int depth, json::parse_event_t event,
                                                  json &parsed) {
    // Keys of the root object arrive at depth 1 and those of an object in the loops array at depth
    // 3, so a "painted" key at another level stays. Answering false drops the key with its value.
    return !(depth == 3 && event == json::parse_event_t::key && parsed == "painted");
  };
  try {
    const json doc = json::parse(text, drop_painted);
    // A document that is no object, or has no schema, counts as 0 and fails the range check below.
    const int schema = doc.is_object() ? doc.value("schema", 0) : 0;
    if (schema < OLDEST_LOOPS_SCHEMA || schema > LOOPS_SCHEMA) {
      error = "not a loops --json document of schema " + std::to_string(OLDEST_LOOPS_SCHEMA) +
              " to " + std::to_string(LOOPS_SCHEMA);
      return false;
    }
    ImageReport r;
    split_kind(doc.at("kind").get<std::string>(), r.format, r.architecture);
    // -1 marks a document that does not give the count, as distinct from a count of 0.
    r.function_count = doc.value("function_count", int64_t{-1});
    r.loop_count = doc.at("loop_count").get<int64_t>();
    r.traits = traits_of(doc, IMAGE_COLUMNS).dump();
    // Keyed by start address, so a function with both loops and unresolved jumps gets one record,
    // and the records come out in ascending order.
    std::map<uint64_t, FunctionRecord> functions;
    for (const json &l : doc.at("loops")) {
      r.loops.push_back(loop_of(l));
      FunctionRecord &fn = functions[r.loops.back().function_start];
      fn.name = l.at("function").get<std::string>();
      fn.start = r.loops.back().function_start;
      ++fn.loops;
    }
    for (const json &u : doc.at("unresolved_jumps")) {
      // Finds the record the loops made, keeping its loop count, or creates one with no loops
      // counted.
      FunctionRecord &fn = functions[u.at("function_start").get<uint64_t>()];
      fn.name = u.at("function").get<std::string>();
      fn.start = u.at("function_start").get<uint64_t>();
      fn.unresolved_jumps = static_cast<int>(u.at("jumps").size());
      fn.bytes_in_no_block = u.at("bytes_in_no_block").get<uint64_t>();
    }
    for (auto &[start, fn] : functions)
      r.functions.push_back(std::move(fn));
    report = std::move(r);
    return true;
  } catch (const json::exception &e) {
    error = std::string("unreadable loops --json: ") + e.what();
    return false;
  } catch (const std::exception &e) {
    // Catches what is not a JSON exception, such as std::stoull refusing a header address.
    error = std::string("unreadable loops --json: ") + e.what();
    return false;
  }
}

}  // namespace sim::survey
