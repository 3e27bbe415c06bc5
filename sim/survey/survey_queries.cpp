/*
 * Holds the fixed list of named statements and runs one SQL statement, printing its rows as JSON
 * or as an aligned table. JSON rows go out as SQLite yields them, while table rows are collected
 * first because a column's width depends on all of them. Cells for the table pass through
 * shown_text, which makes them fit for a terminal and cuts long ones; cells for JSON keep their
 * full length and are escaped by json_text.
 */
#include "survey_queries.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "utf8_text.hpp"

namespace sim::survey {

namespace {

// Addresses print as the tools print them; the statements are those the
// README shows, so a change here is a change there (tests/app checks both).
const std::vector<NamedQuery> QUERIES = {
    {"summary", "binaries, how many were surveyed and failed, their functions and loops",
     "SELECT count(*) AS binaries, count(*) FILTER (WHERE failure IS NULL) AS surveyed,\n"
     "       count(failure) AS failed, coalesce(sum(functions), 0) AS functions,\n"
     "       coalesce(sum(loops), 0) AS loops\n"
     "FROM binaries;"},
    {"failures", "failures by cause, with the first binary of each",
     "SELECT failure, count(*) AS binaries, min(path) AS first_path,\n"
     "       (SELECT error FROM binaries e WHERE e.failure = b.failure ORDER BY e.path LIMIT 1)\n"
     "         AS first_error\n"
     "FROM binaries b WHERE failure IS NOT NULL\n"
     "GROUP BY failure ORDER BY binaries DESC, failure;"},
    {"largest-loops", "the 20 largest loops of the corpus, by instructions painted",
     "SELECT b.path, f.name AS function, printf('0x%08x', l.header) AS header, l.blocks,\n"
     "       l.instructions, l.entries\n"
     "FROM loops l JOIN functions f ON f.id = l.function_id JOIN binaries b ON b.id = l.binary_id\n"
     "ORDER BY l.instructions DESC, l.blocks DESC, b.path, l.header LIMIT 20;"},
    {"irreducible", "functions with irreducible loops (a loop entered at more than one block)",
     "SELECT b.path, f.name AS function, printf('0x%08x', f.start) AS address,\n"
     "       count(*) AS irreducible_loops\n"
     "FROM nests n JOIN loops l ON l.id = n.loop_id JOIN functions f ON f.id = l.function_id\n"
     "JOIN binaries b ON b.id = l.binary_id\n"
     "WHERE n.reducible = 0\n"
     "GROUP BY f.id ORDER BY irreducible_loops DESC, b.path, f.start;"},
    {"tags", "each tag with the loops and binaries that carry it",
     "SELECT t.tag, count(DISTINCT n.loop_id) AS loops, count(DISTINCT l.binary_id) AS binaries\n"
     "FROM tags t JOIN nests n ON n.id = t.nest_id JOIN loops l ON l.id = n.loop_id\n"
     "GROUP BY t.tag ORDER BY loops DESC, t.tag;"},
    {"tagged-loops", "every tagged loop, by tag: where it is and how large",
     "SELECT t.tag, b.path, f.name AS function, printf('0x%08x', n.header) AS header, n.depth,\n"
     "       n.instructions\n"
     "FROM tags t JOIN nests n ON n.id = t.nest_id JOIN loops l ON l.id = n.loop_id\n"
     "JOIN functions f ON f.id = l.function_id JOIN binaries b ON b.id = l.binary_id\n"
     "ORDER BY t.tag, b.path, n.header, n.depth;"},
    {"binaries-by-tagged-loops", "binaries by their count of loops with any tag",
     "SELECT b.path, count(DISTINCT l.id) AS tagged_loops, b.loops\n"
     "FROM binaries b JOIN loops l ON l.binary_id = b.id JOIN nests n ON n.loop_id = l.id\n"
     "WHERE EXISTS (SELECT 1 FROM tags t WHERE t.nest_id = n.id)\n"
     "GROUP BY b.id ORDER BY tagged_loops DESC, b.path;"},
};

std::string json_text(const char *text) {
  std::string out = "\"";
  for (const char *p = text; *p != '\0'; ++p) {
    // Where char is signed, a byte from 0x80 up would be negative and so fall under the 0x20 test
    // below.
    const auto u = static_cast<unsigned char>(*p);
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += *p;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

// SQLite returns a null pointer for NULL, which becomes an empty string here. The call may convert
// the value in place, so a caller that needs the column's type must ask for it first, as
// print_query does.
std::string cell_text(sqlite3_stmt *s, int column) {
  const unsigned char *t = sqlite3_column_text(s, column);
  return t ? reinterpret_cast<const char *>(t) : "";
}

// A cell of the table: a name from an image may hold any bytes, and none may
// drive the terminal; one long name must not widen its column for every row
// (--json has it whole).
std::string shown_text(sqlite3_stmt *s, int column) {
  constexpr size_t WIDEST = 64;
  std::string text = sim::view::terminal_text(cell_text(s, column));
  if (text.size() <= WIDEST)
    return text;
  // One place is kept for the ellipsis, and the cut moves back while it stands on a continuation
  // byte, so that no character is split. The limit is in bytes: 33 two-byte characters are 66
  // bytes, the cut at 63 falls inside one, moves to 62 and leaves 31 characters before the
  // ellipsis.
  size_t cut = WIDEST - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut) + "\u2026";
}

// Columns on a terminal: the code points (each continuation byte belongs to
// the one before it).
size_t columns_of(const std::string &text) {
  size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The list lives as long as the program, so references to it and the pointers from find_query stay
// valid.
const std::vector<NamedQuery> &named_queries() { return QUERIES; }

const NamedQuery *find_query(const std::string &name) {
  for (const NamedQuery &q : QUERIES)
    if (name == q.name)
      return &q;
  return nullptr;
}

// Every way out after the prepare step finalizes the statement, and copies SQLite's message into
// error before doing so.
bool print_query(sqlite3 *db, const std::string &sql, bool json, std::ostream &out,
                 std::string &error) {
  sqlite3_stmt *s = nullptr;
  const char *rest = nullptr;
  // Text with nothing to run, such as an empty string or a lone comment, prepares without an error
  // but yields no statement. That case gets its own message, since SQLite has none for it.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, &rest) != SQLITE_OK || s == nullptr) {
    error = s == nullptr && sqlite3_errcode(db) == SQLITE_OK ? "no statement" : sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return false;
  }
  // SQLite compiles only the first statement and points rest at what follows. Blanks and
  // semicolons may follow, but "SELECT 1; SELECT 2" is refused before either runs.
  if (rest != nullptr && std::string(rest).find_first_not_of(" \t\r\n;") != std::string::npos) {
    error = "one statement at a time";
    sqlite3_finalize(s);
    return false;
  }
  const int columns = sqlite3_column_count(s);
  std::vector<std::vector<std::string>> rows;
  // Each column counts as numeric until a text or blob cell clears it. NULL does not, so a column
  // of numbers with gaps stays right-aligned.
  std::vector<bool> numeric(static_cast<size_t>(columns), true);
  if (json)
    out << "[";
  int rc;
  size_t count = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (json) {
      // The separator goes before each object and not after it, so the last row needs no special
      // case.
      out << (count ? ",\n " : "\n ") << "{";
      for (int c = 0; c < columns; ++c) {
        out << (c ? ", " : "") << json_text(sqlite3_column_name(s, c)) << ": ";
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_NULL:
            out << "null";
            break;
          case SQLITE_INTEGER:
          case SQLITE_FLOAT:
            out << cell_text(s, c);
            break;
          default:
            out << json_text(cell_text(s, c).c_str());
        }
      }
      out << "}";
    } else {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) {
        const int type = sqlite3_column_type(s, c);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL)
          numeric[static_cast<size_t>(c)] = false;
        row.push_back(shown_text(s, c));
      }
      rows.push_back(std::move(row));
    }
    ++count;
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return false;
  }
  if (json) {
    // With no rows this closes the bracket directly, giving "[]" on one line.
    out << (count ? "\n]\n" : "]\n");
    sqlite3_finalize(s);
    return true;
  }
  std::vector<size_t> width(static_cast<size_t>(columns));
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) {
    // Column names belong to the statement, so they are copied here, before it is finalized below.
    names.push_back(sim::view::terminal_text(sqlite3_column_name(s, c)));
    width[static_cast<size_t>(c)] = columns_of(names.back());
  }
  sqlite3_finalize(s);
  // Widths are counted in code points by columns_of, as the padding is; byte lengths would push
  // columns out of line after any non-ASCII name.
  for (const auto &row : rows)
    for (size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], columns_of(row[c]));
  const auto print_row = [&](const std::vector<std::string> &row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // Numbers are padded on the left and text on the right: in a column 5 wide, 42 becomes three
      // spaces and "42". The subtraction cannot go below zero, because the width is the largest of
      // the header and all cells.
      const std::string pad(width[c] - columns_of(row[c]), ' ');
      line += (c ? "  " : "") + (numeric[c] ? pad + row[c] : row[c] + pad);
    }
    // Removes the padding of a last text column. For a line of blanks the search gives npos, which
    // plus 1 wraps to 0, and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  };
  print_row(names);
  for (const auto &row : rows)
    print_row(row);
  return true;
}

}  // namespace sim::survey
