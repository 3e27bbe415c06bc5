/*
 * Writes one section's listing as an HTML table, a row for each entry of the snapshot and in its
 * order. An Anchors index is built from the snapshots beforehand, because a link may point to a
 * row in another section, even a later one. write_listing_table picks the markup by row kind; item
 * text and label comments pass through linked_text, which asks the index for targets, while the
 * bytes are read from the database. Links land because item rows and the index form their ids with
 * the same row_id call.
 */
#include "report_listing.hpp"

#include <algorithm>
#include <cstdio>

#include "page_text.hpp"
#include "palette.hpp"

namespace sim::view {

namespace {

// An item row's first ROW_BYTES, or a `more` row's bytes.
std::string bytes_text(const Database &db, const Row &row) {
  std::string text;
  const uint32_t shown = std::min(row.kind == RowKind::item ? listed_bytes(row) : row.size, ROW_BYTES);
  for (uint32_t i = 0; i < shown; ++i) {
    // Room for a space, two hex digits and the terminating null. A byte without a value in the
    // database prints as 00.
    char part[4];
    std::snprintf(part, sizeof part, i ? " %02x" : "%02x", db.byte(row.ea + i).value_or(0));
    text += part;
  }
  return text;
}

// text, escaped, with each name that it prints a link where the page lists
// the named address.
std::string linked_text(const Anchors &anchors, size_t section, const std::string &text,
                        const std::vector<std::pair<ea_t, std::string>> &names) {
  std::string out;
  // The scan only moves forward, so names must come in the order in which the text prints them. A
  // name that is empty or not found after `at` is skipped and costs the later ones nothing.
  size_t at = 0;
  for (const auto &[ea, name] : names) {
    const size_t found = name.empty() ? std::string::npos : text.find(name, at);
    if (found == std::string::npos)
      continue;
    // Without a target `at` stays put, so the name goes out as plain escaped text with the next
    // piece or the tail.
    const std::string target = anchors.link(section, ea);
    if (target.empty())
      continue;
    out += escape_html(text.substr(at, found - at)) + "<a href=\"" + target + "\">" +
           escape_html(name) + "</a>";
    at = found + name.size();
  }
  return out + escape_html(text.substr(at));
}

// What trails a block's label, its successors linked.
std::string label_comment_html(const Anchors &anchors, size_t section, const Row &row) {
  std::vector<std::pair<ea_t, std::string>> names;
  // The shorter list sets the count, so a successor without a label is never read past the end.
  for (size_t k = 0; k < row.successors.size() && k < row.successor_labels.size(); ++k)
    names.emplace_back(row.successors[k], row.successor_labels[k]);
  return linked_text(anchors, section, label_comment(row), names);
}

}  // namespace

Anchors::Anchors(const std::vector<HtmlReport::Snapshot> &shots) : listed_(shots.size()) {
  for (size_t i = 0; i < shots.size(); ++i)
    for (const HtmlReport::Item &item : shots[i].items)
      if (item.row.kind == RowKind::item) {
        listed_[i].insert(item.row.ea);
        // emplace keeps an existing entry and i ascends, so an address listed in sections 1 and 3
        // stays with 1.
        first_.emplace(item.row.ea, i);
      }
}

// section indexes listed_ unchecked, so it must be below the number of snapshots given to the
// constructor.
std::string Anchors::link(size_t section, ea_t ea) const {
  if (listed_[section].count(ea))
    return "#" + row_id(section, ea);
  const auto first = first_.find(ea);
  return first == first_.end() ? "" : "#" + row_id(first->second, ea);
}

void write_listing_table(std::ostream &out, const Database &db, const Anchors &anchors,
                         size_t section, const HtmlReport::Snapshot &shot) {
  out << "<table class=\"listing\">\n";
  for (const HtmlReport::Item &item : shot.items) {
    const Row &row = item.row;
    switch (row.kind) {
      case RowKind::segment:
        out << "<tr class=\"segment\"><td class=\"ea\">" << address_text(row.ea)
            << "</td><td colspan=\"2\">; " << escape_html(row.text) << "</td></tr>\n";
        break;
      case RowKind::label:
        out << "<tr class=\"label" << (row.block ? " block" : "") << "\"><td class=\"ea\">"
            << address_text(row.ea) << "</td><td colspan=\"2\">" << escape_html(row.text)
            << ":</td>";
        if (!label_comment(row).empty())
          out << "<td class=\"comment\">; " << label_comment_html(anchors, section, row) << "</td>";
        out << "</tr>\n";
        break;
      case RowKind::item: {
        // The cursor may lie inside an item: the row that covers its address is marked, not just
        // one that starts there.
        const bool at_cursor = row.contains(shot.cursor);
        out << "<tr class=\"item" << (item.color != DEFAULT_COLOR ? " painted" : "")
            << (row.code && !row.reached ? " unreached" : "")
            << (at_cursor ? " cursor" : "") << "\" id=\"" << row_id(section, row.ea)
            << "\" data-ea=\"" << address_text(row.ea) << "\"";
        if (item.color != DEFAULT_COLOR)
          out << " style=\"background:" << css_color(item.color) << "\"";
        out << "><td class=\"ea\">" << address_text(row.ea) << "</td><td class=\"bytes\">"
            << bytes_text(db, row) << "</td><td class=\"text\">"
            << linked_text(anchors, section, row.text, row.names) << "</td>";
        const auto note = shot.notes.find(row.ea);
        const std::string comment = item_comment(
            row.code, row.reached, note == shot.notes.end() ? "" : note->second);
        if (!comment.empty())
          out << "<td class=\"note\">; " << escape_html(comment) << "</td>";
        out << "</tr>\n";
        break;
      }
      case RowKind::more:
        out << "<tr class=\"more\"><td class=\"ea\">" << address_text(row.ea)
            << "</td><td class=\"bytes\">" << bytes_text(db, row) << "</td><td></td></tr>\n";
        break;
    }
  }
  out << "</table>\n";
}

}  // namespace sim::view
