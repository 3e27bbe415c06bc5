// The survey database: a binary is written whole or not at all, a database of
// another version is refused, orphans go, and a merge of two databases holds
// the same rows as one database that got everything.
#include "survey_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using sim::survey::BinaryRow;
using sim::survey::FileRow;
using sim::survey::ImageReport;
using sim::survey::SurveyStore;

// Each test works in a temporary folder of its own, so the same name, such as a.db, is a new
// database in each.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/survey_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<SurveyStore> open(const std::string &name) {
    std::string error;
    // Write access creates the database when the file does not exist yet, which most tests here
    // rely on.
    auto store = SurveyStore::open(dir + "/" + name, SurveyStore::Access::write, error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  int64_t count(SurveyStore &store, const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store.handle(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    // The first column of the first row, whether a count or a value taken from JSON. -1 means that
    // no row came back; a NULL would read as 0.
    const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

  std::string path_of(SurveyStore &store, const std::string &sha256) {
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(store.handle(), "SELECT path FROM binaries WHERE sha256 = ?", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, sha256.c_str(), -1, SQLITE_TRANSIENT);
    // The text belongs to the statement and is gone once that is finalized, so it is copied into a
    // string first.
    std::string path = sqlite3_step(s) == SQLITE_ROW
                           ? reinterpret_cast<const char *>(sqlite3_column_text(s, 0))
                           : "";
    sqlite3_finalize(s);
    return path;
  }

  // Every row by what it is (survey_dump.sql): what two equal databases share.
  std::string dump(SurveyStore &store) {
    std::ifstream in(DUMP_SQL);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two empty dumps would compare equal, so a script that cannot be read must fail the test
    // here.
    EXPECT_FALSE(script.empty()) << DUMP_SQL;
    std::string text;
    // SQLite compiles one statement at a time and sets rest to the text after it; the loop moves
    // on from there until the script ends.
    for (const char *sql = script.c_str(); *sql != '\0';) {
      sqlite3_stmt *s = nullptr;
      const char *rest = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(store.handle(), sql, -1, &s, &rest), SQLITE_OK) << sql;
      // A null statement is either blanks or a comment at the end of the script, or one that did
      // not compile, which the check above has reported. Both end the dump.
      if (s == nullptr)
        break;
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          const unsigned char *t = sqlite3_column_text(s, c);
          // NULL is written as a word, so it differs from an empty text when two dumps are
          // compared.
          text += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "NULL");
        }
        text += "\n";
      }
      sqlite3_finalize(s);
      sql = rest;
    }
    return text;
  }

  // Set by SetUp and removed with its contents by TearDown. The stores are local to the test
  // bodies, so they are closed by then.
  std::string dir;
};

// A report of `loops` loops in one function, the first inner loop tagged.
ImageReport report(int loops) {
  // Every loop brings two nests, but only the first brings tags, so report(2) makes 1 function, 2
  // loops, 4 nests and 2 tags. The counts expected below follow from this.
  ImageReport r;
  r.format = "ELF";
  r.architecture = "x86-64";
  r.function_count = 3;
  r.loop_count = loops;
  r.traits = R"({"discovery":{"symbol":3}})";
  // The loops refer to their function by this start address, 0x1000; a loop with another one makes
  // the whole write fail.
  r.functions.push_back({"f", 0x1000, loops, 0, 0});
  for (int i = 1; i <= loops; ++i) {
    sim::survey::LoopRecord l;
    l.number = i;
    l.function_start = 0x1000;
    // A header of its own for each loop: 0x1010, 0x1020, 0x1030. The instruction counts differ as
    // well, 9, 8 and 7, so two loops never look the same.
    l.header = 0x1000 + 0x10 * static_cast<uint64_t>(i);
    l.block_count = 2;
    l.instructions = 10 - i;
    l.entry_count = 1;
    l.ranges = "[[1,2]]";
    l.traits = "{}";
    sim::survey::NestRecord outer;
    outer.header = l.header;
    outer.entries = "[1]";
    outer.exits = "[]";
    outer.traits = "{}";
    // Starts as a copy of the outer nest, so header, entries and exits are shared; only what
    // follows differs. Its parent, 0, is the outer nest's position.
    sim::survey::NestRecord inner = outer;
    inner.position = 1;
    inner.depth = 2;
    inner.parent = 0;
    inner.reducible = false;
    inner.traits = R"({"trip_count":256})";
    if (i == 1)
      inner.tags = {"xor-decoder", "counted"};
    l.forest = {outer, inner};
    r.loops.push_back(l);
  }
  return r;
}

// The failure and the error keep their defaults; a test of a failed survey sets them itself.
BinaryRow binary(const std::string &path, const std::string &sha256) {
  BinaryRow b;
  b.path = path;
  b.sha256 = sha256;
  b.size = 100;
  b.seconds = 0.5;
  return b;
}

TEST_F(StoreTest, ABinaryIsWrittenWithEverythingItsReportHolds) {
  auto store = open("a.db");
  std::string error;
  const ImageReport r = report(2);
  // A file row is path, content hash, size and modification time in nanoseconds. Its hash is what
  // ties it to the binary's row.
  ASSERT_TRUE(store->add_binary(binary("/x/a", "aa"), &r, {{"/x/a", "aa", 100, 1}}, error))
      << error;
  EXPECT_EQ(count(*store, "SELECT count(*) FROM binaries WHERE functions = 3 AND loops = 2"), 1);
  EXPECT_EQ(count(*store, "SELECT json_extract(traits, '$.discovery.symbol') FROM binaries"), 3);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM functions"), 1);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM loops"), 2);
  // One irreducible inner nest in each of the two loops.
  EXPECT_EQ(count(*store, "SELECT count(*) FROM nests WHERE reducible = 0"), 2);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM tags WHERE tag = 'xor-decoder'"), 1);
  EXPECT_EQ(
      count(*store,
            "SELECT json_extract(traits, '$.trip_count') FROM nests WHERE position = 1 LIMIT 1"),
      256);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM files"), 1);
}

TEST_F(StoreTest, AFailureIsOneRowWithItsError) {
  auto store = open("a.db");
  std::string error;
  BinaryRow b = binary("/x/hang", "bb");
  b.failure = "timeout";
  b.error = "over the time limit of 1 s";
  // Without a report the row's loops column is NULL and not 0, so a survey that failed is not
  // mistaken for a binary without loops.
  ASSERT_TRUE(store->add_binary(b, nullptr, {{"/x/hang", "bb", 100, 1}}, error)) << error;
  EXPECT_EQ(
      count(*store, "SELECT count(*) FROM binaries WHERE failure = 'timeout' AND loops IS NULL"),
      1);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM loops"), 0);
}

TEST_F(StoreTest, AFailedWriteLeavesNothingOfTheBinary) {
  auto store = open("a.db");
  std::string error;
  ImageReport r = report(2);
  r.loops[1].function_start = 0x9999;  // a loop of no function the report lists
  // The first loop is valid and the second is not, so the failure has to undo whatever was written
  // before it, the binary's own row and its file included.
  EXPECT_FALSE(store->add_binary(binary("/x/a", "aa"), &r, {{"/x/a", "aa", 100, 1}}, error));
  for (const char *table : {"binaries", "functions", "loops", "nests", "tags", "files"})
    EXPECT_EQ(count(*store, std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_TRUE(store->has_binary("aa") == false);
}

TEST_F(StoreTest, TheSameContentTwiceIsRefused) {
  auto store = open("a.db");
  std::string error;
  const ImageReport r = report(1);
  ASSERT_TRUE(store->add_binary(binary("/x/a", "aa"), &r, {{"/x/a", "aa", 100, 1}}, error));
  // Another path but the same hash, and the hash decides. A further path of known content is
  // recorded with add_files, as the next test does.
  EXPECT_FALSE(store->add_binary(binary("/x/b", "aa"), &r, {{"/x/b", "aa", 100, 1}}, error));
  EXPECT_EQ(count(*store, "SELECT count(*) FROM loops"), 1);
}

TEST_F(StoreTest, ABinaryIsNamedByItsLeastPath) {
  auto store = open("a.db");
  std::string error;
  ASSERT_TRUE(store->add_binary(binary("/x/m", "aa"), nullptr, {{"/x/m", "aa", 100, 1}}, error));
  // The binary was added as /x/m, but /x/b sorts before it, so adding the file also has to change
  // the name of the binary. /x/z sorts last and changes nothing.
  ASSERT_TRUE(store->add_files({{"/x/z", "aa", 100, 1}, {"/x/b", "aa", 100, 1}}, error));
  EXPECT_EQ(path_of(*store, "aa"), "/x/b");
  // /x/b changes: the content keeps the least path that still has it.
  ASSERT_TRUE(store->add_binary(binary("/x/b", "cc"), nullptr, {{"/x/b", "cc", 100, 2}}, error));
  // A path holds one content at a time: once /x/b has cc, only /x/m and /x/z are left for aa, and
  // /x/m is the lesser.
  EXPECT_EQ(path_of(*store, "aa"), "/x/m");
  EXPECT_EQ(path_of(*store, "cc"), "/x/b");
}

TEST_F(StoreTest, ABinaryNoFileHasAnyMoreGoesWithItsRows) {
  auto store = open("a.db");
  std::string error;
  const ImageReport r = report(2);
  ASSERT_TRUE(store->add_binary(binary("/x/a", "aa"), &r, {{"/x/a", "aa", 100, 1}}, error));
  ASSERT_TRUE(store->add_binary(binary("/x/b", "bb"), &r, {{"/x/b", "bb", 100, 1}}, error));
  // /x/a changed to the content of /x/b.
  ASSERT_TRUE(store->add_files({{"/x/a", "bb", 100, 2}}, error));
  // Recording the new content of /x/a leaves aa in the database without a file; this separate call
  // deletes it and returns how many binaries went. The rows left are those of bb alone: 2 loops, 4
  // nests and 2 tags.
  EXPECT_EQ(store->remove_orphans(error), 1);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM binaries"), 1);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM loops"), 2);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM nests"), 4);
  EXPECT_EQ(count(*store, "SELECT count(*) FROM tags"), 2);
}

TEST_F(StoreTest, ReopenedItKeepsWhatWasCommitted) {
  std::string error;
  {
    // The store is closed at the end of this block, so the checks after it see only what reached
    // the file.
    auto store = open("a.db");
    const ImageReport r = report(3);
    ASSERT_TRUE(store->add_binary(binary("/x/a", "aa"), &r, {{"/x/a", "aa", 100, 7}}, error));
  }
  // Opened directly, because the fixture's open always asks for write access.
  auto store = SurveyStore::open(dir + "/a.db", SurveyStore::Access::read, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(count(*store, "SELECT count(*) FROM loops"), 3);
  const auto file = store->file_row("/x/a");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->sha256, "aa");
  EXPECT_EQ(file->mtime_ns, 7);
  // A path never recorded gives an empty result, not a row with empty fields.
  EXPECT_FALSE(store->file_row("/x/b"));
}

TEST_F(StoreTest, OtherFilesAreRefused) {
  std::string error;
  {
    auto store = open("old.db");
    // The database is sound apart from its version number, so the refusals below can only come
    // from the version check.
    ASSERT_EQ(sqlite3_exec(store->handle(), "UPDATE schema_version SET version = 99", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  std::ofstream(dir + "/text.db") << "not a database at all, just some words in a file\n";
  // Both kinds of access check the version. Read access does not create a missing file, as write
  // access would. For the text file only the name before the reason is checked.
  const struct {
    const char *name;
    SurveyStore::Access access;
    const char *says;
  } cases[] = {
      {"old.db", SurveyStore::Access::write,
       "survey schema version 99, this vantro-sim reads and writes version 2"},
      {"old.db", SurveyStore::Access::read, "survey schema version 99"},
      {"text.db", SurveyStore::Access::write, "text.db: "},
      {"missing.db", SurveyStore::Access::read, "missing.db: no such file"},
  };
  for (const auto &c : cases) {
    // Cleared so that a refusal without a message cannot pass on the text of the case before.
    error.clear();
    EXPECT_FALSE(SurveyStore::open(dir + "/" + c.name, c.access, error)) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(StoreTest, TwoHalvesMergedEqualTheWhole) {
  std::string error;
  const ImageReport two = report(2), three = report(3);
  BinaryRow failed = binary("/x/c", "cc");
  failed.failure = "crash";
  failed.error = "killed by signal 11 (Segmentation fault)";
  auto whole = open("whole.db");
  // One content under two paths, given in a single call; the halves below hold one path each.
  ASSERT_TRUE(whole->add_binary(binary("/x/a", "aa"), &two,
                                {{"/x/a", "aa", 100, 1}, {"/y/a", "aa", 100, 1}}, error));
  ASSERT_TRUE(whole->add_binary(binary("/x/b", "bb"), &three, {{"/x/b", "bb", 100, 1}}, error));
  ASSERT_TRUE(whole->add_binary(failed, nullptr, {{"/x/c", "cc", 100, 1}}, error));
  // The halves split by path: the copy of a at /y/a lands in the other half,
  // which surveys it again under its own name.
  auto first = open("first.db");
  ASSERT_TRUE(first->add_binary(binary("/x/a", "aa"), &two, {{"/x/a", "aa", 100, 1}}, error));
  ASSERT_TRUE(first->add_binary(failed, nullptr, {{"/x/c", "cc", 100, 1}}, error));
  auto second = open("second.db");
  ASSERT_TRUE(second->add_binary(binary("/y/a", "aa"), &two, {{"/y/a", "aa", 100, 1}}, error));
  ASSERT_TRUE(second->add_binary(binary("/x/b", "bb"), &three, {{"/x/b", "bb", 100, 1}}, error));
  // Both are closed first, because merge opens them again by path.
  first.reset();
  second.reset();
  auto merged = open("merged.db");
  // merge returns how many binaries it added. The second half brings aa and bb, so 2; the first
  // brings aa again and cc, so 1. The path /x/a still has to be taken over from a binary already
  // present, since the whole has both paths for aa.
  EXPECT_EQ(merged->merge(dir + "/second.db", error), 2) << error;
  EXPECT_EQ(merged->merge(dir + "/first.db", error), 1) << error;
  // The second half went in first, so rows were created in another order than in the whole; the
  // dump must not depend on that.
  EXPECT_EQ(dump(*merged), dump(*whole));
  // Makes sure the dump reaches down to the tags, as two dumps that both lacked them would also be
  // equal. The line reads: content aa, loop 1, nest position 1, tag counted.
  EXPECT_NE(dump(*whole).find("\ntag|aa|1|1|counted\n"), std::string::npos) << dump(*whole);
  // Merging again adds nothing.
  EXPECT_EQ(merged->merge(dir + "/first.db", error), 0) << error;
  EXPECT_EQ(dump(*merged), dump(*whole));
}

TEST_F(StoreTest, AMergeOfSomethingElseIsRefused) {
  auto merged = open("merged.db");
  std::string error;
  // -1 is a failure, apart from the 0 of a merge that found nothing new.
  EXPECT_EQ(merged->merge(dir + "/none.db", error), -1);
  EXPECT_NE(error.find("none.db: no such file"), std::string::npos) << error;
}

}  // namespace
