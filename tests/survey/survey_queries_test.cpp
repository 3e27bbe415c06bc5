// The named queries and their printer: every query runs on a new database,
// tables align and cut what would widen them, JSON keeps each value's type.
#include "survey_queries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "survey_store.hpp"

namespace {

using sim::survey::print_query;

// Each test gets its own database in memory. Its four rows cover text, integers, reals, NULL in
// each column and a text with an escape byte.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (name TEXT, n INTEGER, x REAL);"
                           "INSERT INTO t VALUES ('count_up', 5, 0.5), ('a', 12345, NULL),"
                           "(NULL, NULL, 2), ('esc\x1b[2J', 1, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Runs even when an ASSERT in SetUp failed; sqlite3_close does nothing on a null handle.
  void TearDown() override { sqlite3_close(db); }

  std::string run(const std::string &sql, bool json) {
    std::ostringstream out;
    std::string error;
    EXPECT_TRUE(print_query(db, sql, json, out, error)) << error;
    return out.str();
  }

  sqlite3 *db = nullptr;
};

// Both name cells of 8 characters set the first column's width, 12345 the second's, with two
// spaces between. The row of NULLs comes out as an empty line, so trailing blanks are dropped. The
// escape byte is shown as ^[ and never reaches the terminal raw.
TEST_F(Memory, ATableAlignsTextLeftAndNumbersRight) {
  EXPECT_EQ(run("SELECT name, n FROM t", false),
            "name          n\n"
            "count_up      5\n"
            "a         12345\n"
            "\n"
            "esc^[[2J      1\n");
}

// The column stops at 64 characters: 63 of the name and the ellipsis, which counts as one although
// it takes three bytes in UTF-8. The heading is padded to the same width, 4 + 60.
TEST_F(Memory, ALongCellIsCutWhereItWouldWidenItsColumn) {
  const std::string long_name(100, 'n');
  const std::string out = run("SELECT '" + long_name + "' AS name, 'é' AS e", false);
  EXPECT_EQ(out, "name" + std::string(60, ' ') + "  e\n" + std::string(63, 'n') + "…  é\n");
}

// The 2 inserted into the REAL column comes back as 2.0, and the escape byte is written as a JSON
// escape instead of the table's ^[.
TEST_F(Memory, JsonKeepsTypesAndWholeTexts) {
  EXPECT_EQ(run("SELECT name, n, x FROM t", true),
            "[\n"
            " {\"name\": \"count_up\", \"n\": 5, \"x\": 0.5},\n"
            " {\"name\": \"a\", \"n\": 12345, \"x\": null},\n"
            " {\"name\": null, \"n\": null, \"x\": 2.0},\n"
            " {\"name\": \"esc\\u001b[2J\", \"n\": 1, \"x\": 1.0}\n"
            "]\n");
  // No rows still give a valid, empty array.
  EXPECT_EQ(run("SELECT * FROM t WHERE 0", true), "[]\n");
}

// SQLite compiles only the first statement of a text and reports success with a null statement for
// an empty text or a comment, so the printer has to detect the last three cases itself.
TEST_F(Memory, BadStatementsSayWhy) {
  const struct {
    const char *sql, *says;
  } cases[] = {
      {"SELECT nosuch FROM t", "no such column: nosuch"},
      {"SELECT 1; SELECT 2", "one statement at a time"},
      {"", "no statement"},
      {"-- a comment only", "no statement"},
  };
  for (const auto &c : cases) {
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(print_query(db, c.sql, false, out, error)) << c.sql;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.sql << ": " << error;
  }
}

TEST(NamedQueries, EachRunsOnANewSurveyDatabase) {
  char pattern[] = "/tmp/survey_queries_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string error;
  {
    // The inner block closes the database before its folder is removed.
    auto store = sim::survey::SurveyStore::open(std::string(pattern) + "/a.db",
                                                sim::survey::SurveyStore::Access::write, error);
    ASSERT_TRUE(store) << error;
    for (const sim::survey::NamedQuery &q : sim::survey::named_queries()) {
      std::ostringstream out;
      // The database has no surveyed rows, but a query that names a missing table or column
      // already fails when it is compiled.
      EXPECT_TRUE(print_query(store->handle(), q.sql, false, out, error))
          << q.name << ": " << error;
      // Addresses are compared: find_query must return the entry of the list itself. Two queries
      // of the same name would fail here as well, since one lookup can return only one of them.
      EXPECT_EQ(sim::survey::find_query(q.name), &q);
    }
  }
  EXPECT_EQ(sim::survey::find_query("no-such-query"), nullptr);
  std::filesystem::remove_all(pattern);
}

}  // namespace
