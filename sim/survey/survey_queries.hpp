// The questions an analyst asks of a survey database, by name, and a runner
// for them or any other SQL that prints a table or JSON. The README lists the
// same statements for the sqlite3 client.
#pragma once

#include <sqlite3.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace sim::survey {

struct NamedQuery {
  const char *name;
  const char *summary;  // one line
  const char *sql;
};

const std::vector<NamedQuery> &named_queries();
// Null for a name that is none of them.
const NamedQuery *find_query(const std::string &name);

// Runs one statement; its rows as an aligned table with a header line, or as
// a JSON array of objects (numbers as numbers, NULL as null). False with
// SQLite's reason in error.
bool print_query(sqlite3 *db, const std::string &sql, bool json, std::ostream &out,
                 std::string &error);

}  // namespace sim::survey
