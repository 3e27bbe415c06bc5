/*
 * Keeps survey results in SQLite and joins such databases together. SurveyStore::open hands out a
 * store once the schema version has been checked; a writer first gets the tables made, a reader
 * finds them or is refused. Each change goes through a Transaction on the store's one connection,
 * with Statement objects doing the binding and stepping, and insert_report and insert_files rely
 * on their caller having begun it. Within a binary the order is fixed by the ids: the binaries
 * row, then functions, then loops, then nests, then tags, and the file rows last. Failures come
 * back as false, null or -1 with the text in error.
 */
#include "survey_store.hpp"

#include <sys/stat.h>

#include <utility>

namespace sim::survey {

namespace {

// Addresses are integers (SQLite's 64 bits hold every one); lists whose
// length varies are JSON text, which json_each() and json_extract() read.
const char SCHEMA[] = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS binaries (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL UNIQUE,
  format TEXT,
  architecture TEXT,
  size INTEGER NOT NULL,
  functions INTEGER,
  loops INTEGER,
  seconds REAL,
  failure TEXT,
  error TEXT,
  traits TEXT
);
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS functions (
  id INTEGER PRIMARY KEY,
  binary_id INTEGER NOT NULL REFERENCES binaries(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  start INTEGER NOT NULL,
  loops INTEGER NOT NULL,
  unresolved_jumps INTEGER NOT NULL,
  bytes_in_no_block INTEGER NOT NULL,
  UNIQUE (binary_id, start)
);
CREATE TABLE IF NOT EXISTS loops (
  id INTEGER PRIMARY KEY,
  binary_id INTEGER NOT NULL REFERENCES binaries(id) ON DELETE CASCADE,
  function_id INTEGER NOT NULL REFERENCES functions(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  header INTEGER NOT NULL,
  blocks INTEGER NOT NULL,
  instructions INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  ranges TEXT NOT NULL,
  traits TEXT NOT NULL,
  UNIQUE (binary_id, number)
);
CREATE TABLE IF NOT EXISTS nests (
  id INTEGER PRIMARY KEY,
  loop_id INTEGER NOT NULL REFERENCES loops(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  depth INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  header INTEGER NOT NULL,
  header_block INTEGER NOT NULL,
  reducible INTEGER NOT NULL,
  entry_count INTEGER NOT NULL,
  exit_count INTEGER NOT NULL,
  blocks INTEGER NOT NULL,
  instructions INTEGER NOT NULL,
  entries TEXT NOT NULL,
  exits TEXT NOT NULL,
  traits TEXT NOT NULL,
  UNIQUE (loop_id, position)
);
CREATE TABLE IF NOT EXISTS tags (
  nest_id INTEGER NOT NULL REFERENCES nests(id) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (nest_id, tag)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS files_by_sha256 ON files(sha256);
CREATE INDEX IF NOT EXISTS loops_by_function ON loops(function_id);
CREATE INDEX IF NOT EXISTS loops_by_size ON loops(instructions DESC, blocks DESC);
CREATE INDEX IF NOT EXISTS nests_irreducible ON nests(loop_id) WHERE reducible = 0;
CREATE INDEX IF NOT EXISTS tags_by_tag ON tags(tag, nest_id);
)sql";

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A statement that fails to prepare leaves s_ null, and finalizing null does nothing, so the
  // destructor needs no test. The SQL is usually fixed text, so ok() matters mainly where the
  // table itself may be absent, as in open().
  Statement(sqlite3 *db, const char *sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  bool ok() const { return ok_; }

  // Parameters count from 1, result columns from 0. A plain int would be ambiguous between this
  // overload and the double one, which is why callers write int64_t{...}. Unsigned 64-bit values
  // arrive cast, with their bits kept: 0xffffffff80000000 is stored as -2147483648, and casting
  // back gives the address again.
  Statement &bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement &bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Statement &bind(int i, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary or change
    // before the step.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // NULL for an empty text.
  Statement &bind_or_null(int i, const std::string &v) {
    if (v.empty())
      sqlite3_bind_null(s_, i);
    else
      bind(i, v);
    return *this;
  }
  // One step of a statement that returns nothing, then ready for the next
  // bindings.
  bool run() {
    const int rc = sqlite3_step(s_);
    // The reset comes after a failed step too, since SQLite refuses new bindings on a statement
    // that is still in progress. Clearing the bindings means that a parameter not bound next time
    // is NULL rather than the previous row's value.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc == SQLITE_DONE;
  }
  // True while there is a row.
  bool row() { return sqlite3_step(s_) == SQLITE_ROW; }
  int64_t int_at(int column) { return sqlite3_column_int64(s_, column); }
  std::string text_at(int column) {
    // The pointer belongs to SQLite and is good only until the next step or reset, hence the copy.
    // A NULL column reads as an empty text, the reverse of bind_or_null.
    const unsigned char *t = sqlite3_column_text(s_, column);
    return t ? reinterpret_cast<const char *>(t) : "";
  }

 private:
  sqlite3_stmt *s_ = nullptr;
  bool ok_ = false;
};

// A transaction rolled back unless committed: an error anywhere leaves
// nothing of the binary behind.
class Transaction {
 public:
  explicit Transaction(sqlite3 *db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here,
    // under the busy timeout, and not halfway through the inserts.
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (began_ && !done_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool began() const { return began_; }
  bool commit() {
    // A COMMIT that fails leaves done_ false, so the destructor still rolls back.
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3 *db_;
  bool began_ = false, done_ = false;
};

// Reads the connection's latest error, so it has to be called before anything else runs on that
// connection, including the rollback in a Transaction's destructor.
std::string sqlite_error(sqlite3 *db, const std::string &path) {
  return path + ": " + sqlite3_errmsg(db);
}

}  // namespace

std::unique_ptr<SurveyStore> SurveyStore::open(const std::string &path, Access access,
                                               std::string &error) {
  struct stat st {};
  // Tested apart so that a missing file gets a plain reason instead of SQLite's general message
  // about being unable to open it.
  if (access == Access::read && ::stat(path.c_str(), &st) != 0) {
    error = path + ": no such file";
    return nullptr;
  }
  const int flags =
      access == Access::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = sqlite_error(db, path);
    // SQLite normally gives back a handle even when opening fails: it holds the message read just
    // above and must still be closed.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns the connection, and each early return below closes it through the
  // destructor.
  std::unique_ptr<SurveyStore> store(new SurveyStore(db, path));
  sqlite3_busy_timeout(db, 10000);
  // A file that is no database says so at the first statement.
  if (access == Access::write) {
    // WAL: readers (a query while the survey runs) never block the writer;
    // NORMAL: a commit survives a killed process, and power loss loses at
    // most the last transactions, never the database's consistency.
    if (!store->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                     "PRAGMA foreign_keys = ON",
                     error) ||
        !store->exec(SCHEMA, error))
      return nullptr;
  }
  // Declared after store, so it is finalized before store on the failing returns; sqlite3_close
  // refuses a connection that still has a live statement. Preparing fails when the table does not
  // exist, which is how a reader recognizes some other SQLite file.
  Statement version(db, "SELECT version FROM schema_version");
  if (!version.ok()) {
    error = path + ": not a survey database (" + sqlite3_errmsg(db) + ")";
    return nullptr;
  }
  // No row means tables just created: a writer stamps them with its version, while a reader has
  // nothing to judge them by.
  if (!version.row()) {
    if (access == Access::read) {
      error = path + ": not a survey database (no schema version)";
      return nullptr;
    }
    Statement set(db, "INSERT INTO schema_version(version) VALUES (?)");
    if (!set.bind(1, int64_t{SURVEY_SCHEMA_VERSION}).run()) {
      error = sqlite_error(db, path);
      return nullptr;
    }
  } else if (version.int_at(0) != SURVEY_SCHEMA_VERSION) {
    error = path + ": survey schema version " + std::to_string(version.int_at(0)) +
            ", this vantro-sim reads and writes version " + std::to_string(SURVEY_SCHEMA_VERSION);
    return nullptr;
  }
  return store;
}

// Statements prepared through handle() must be finalized before the store goes, or the close is
// refused.
SurveyStore::~SurveyStore() { sqlite3_close(db_); }

// Runs several statements separated by semicolons and stops at the first that fails, leaving the
// earlier ones done unless a transaction surrounds them. On success error is left untouched.
bool SurveyStore::exec(const char *sql, std::string &error) {
  char *message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
    return true;
  error = path_ + ": " + (message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

std::optional<FileRow> SurveyStore::file_row(const std::string &path) {
  Statement s(db_, "SELECT sha256, size, mtime_ns FROM files WHERE path = ?");
  s.bind(1, path);
  if (!s.row())
    return std::nullopt;
  return FileRow{path, s.text_at(0), static_cast<uint64_t>(s.int_at(1)), s.int_at(2)};
}

bool SurveyStore::has_binary(const std::string &sha256) {
  Statement s(db_, "SELECT 1 FROM binaries WHERE sha256 = ?");
  s.bind(1, sha256);
  return s.row();
}

// Opens no transaction of its own. The binary with each new content should be in the table
// already, since the path updates here change existing binaries rows and create none.
bool SurveyStore::insert_files(const std::vector<FileRow> &files, std::string &error) {
  Statement file(db_,
                 "INSERT INTO files(path, sha256, size, mtime_ns) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(path) DO UPDATE SET sha256 = excluded.sha256, size = excluded.size, "
                 "mtime_ns = excluded.mtime_ns");
  Statement before(db_, "SELECT sha256 FROM files WHERE path = ?");
  // Only ever lowers the path: a binary named /b becomes /a when /a arrives with the same content,
  // and stays /a when /c arrives. The comparison is by bytes.
  Statement least(db_, "UPDATE binaries SET path = ?1 WHERE sha256 = ?2 AND path > ?1");
  // A path that had another content: that content's binary is named by the
  // least path that still has it (none: it goes with remove_orphans).
  Statement renamed(db_,
                    "UPDATE binaries SET path = (SELECT min(path) FROM files WHERE sha256 = ?1) "
                    "WHERE sha256 = ?1 AND EXISTS (SELECT 1 FROM files WHERE sha256 = ?1)");
  for (const FileRow &f : files) {
    // The old content must be read before the upsert overwrites it. The run() after it serves as
    // the reset that lets the next file bind.
    before.bind(1, f.path);
    const std::string old = before.row() ? before.text_at(0) : "";
    before.run();
    // The order matters: renamed looks at files after the upsert, when this path no longer counts
    // for its old content. Say /a and /b both had X and /a now has Y: least may name Y's binary
    // /a, then renamed gives X's binary the path /b. When the content is unchanged, renamed is
    // skipped.
    if (!file.bind(1, f.path)
             .bind(2, f.sha256)
             .bind(3, static_cast<int64_t>(f.size))
             .bind(4, f.mtime_ns)
             .run() ||
        !least.bind(1, f.path).bind(2, f.sha256).run() ||
        (!old.empty() && old != f.sha256 && !renamed.bind(1, old).run())) {
      error = sqlite_error(db_, path_);
      return false;
    }
  }
  return true;
}

bool SurveyStore::insert_report(int64_t binary_id, const ImageReport &report, std::string &error) {
  Statement function(db_,
                     "INSERT INTO functions(binary_id, name, start, loops, unresolved_jumps, "
                     "bytes_in_no_block) VALUES (?, ?, ?, ?, ?, ?)");
  // Finds the id by start address, which UNIQUE (binary_id, start) limits to one row. All
  // functions are therefore inserted before the first loop.
  Statement function_id(db_, "SELECT id FROM functions WHERE binary_id = ? AND start = ?");
  Statement loop(db_,
                 "INSERT INTO loops(binary_id, function_id, number, header, blocks, instructions, "
                 "entries, ranges, traits) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement nest(
      db_,
      "INSERT INTO nests(loop_id, position, depth, parent, header, header_block, "
      "reducible, entry_count, exit_count, blocks, instructions, entries, exits, traits) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement tag(db_, "INSERT OR IGNORE INTO tags(nest_id, tag) VALUES (?, ?)");
  const auto failed = [&] {
    error = sqlite_error(db_, path_);
    return false;
  };
  for (const FunctionRecord &f : report.functions)
    if (!function.bind(1, binary_id)
             .bind(2, f.name)
             .bind(3, static_cast<int64_t>(f.start))
             .bind(4, int64_t{f.loops})
             .bind(5, int64_t{f.unresolved_jumps})
             .bind(6, static_cast<int64_t>(f.bytes_in_no_block))
             .run())
      return failed();
  for (const LoopRecord &l : report.loops) {
    function_id.bind(1, binary_id).bind(2, static_cast<int64_t>(l.function_start));
    const bool found = function_id.row();
    const int64_t fn = found ? function_id.int_at(0) : 0;
    // Resets the lookup for the next loop; the id was copied out first because the reset ends
    // access to the row.
    function_id.run();
    // A loop whose function_start matches no function in the report makes the whole report fail,
    // and the caller's rollback removes what was already inserted.
    if (!found)
      return failed();
    if (!loop.bind(1, binary_id)
             .bind(2, fn)
             .bind(3, int64_t{l.number})
             .bind(4, static_cast<int64_t>(l.header))
             .bind(5, int64_t{l.block_count})
             .bind(6, int64_t{l.instructions})
             .bind(7, int64_t{l.entry_count})
             .bind(8, l.ranges)
             .bind(9, l.traits)
             .run())
      return failed();
    // Taken before the nests go in, since each of those inserts replaces the last rowid.
    const int64_t loop_id = sqlite3_last_insert_rowid(db_);
    for (const NestRecord &n : l.forest) {
      if (!nest.bind(1, loop_id)
               .bind(2, int64_t{n.position})
               .bind(3, int64_t{n.depth})
               .bind(4, int64_t{n.parent})
               .bind(5, static_cast<int64_t>(n.header))
               .bind(6, int64_t{n.header_block})
               .bind(7, int64_t{n.reducible ? 1 : 0})
               .bind(8, int64_t{n.entry_count})
               .bind(9, int64_t{n.exit_count})
               .bind(10, int64_t{n.block_count})
               .bind(11, int64_t{n.instructions})
               .bind(12, n.entries)
               .bind(13, n.exits)
               .bind(14, n.traits)
               .run())
        return failed();
      const int64_t nest_id = sqlite3_last_insert_rowid(db_);
      // A tag listed twice for one nest is stored once, through INSERT OR IGNORE.
      for (const std::string &t : n.tags)
        if (!tag.bind(1, nest_id).bind(2, t).run())
          return failed();
    }
  }
  return true;
}

// A second row for content already stored fails on the UNIQUE sha256, and nothing of the call is
// kept. A null report means a failed binary, which gets no function or loop rows but still gets
// its files.
bool SurveyStore::add_binary(const BinaryRow &row, const ImageReport *report,
                             const std::vector<FileRow> &files, std::string &error) {
  Transaction transaction(db_);
  if (!transaction.began()) {
    error = sqlite_error(db_, path_);
    return false;
  }
  // The format from the row stands only when there is no report; the architecture comes from the
  // report alone and is NULL without one.
  std::string format = row.format, architecture;
  if (report != nullptr) {
    format = report->format;
    architecture = report->architecture;
  }
  Statement binary(
      db_,
      "INSERT INTO binaries(path, sha256, format, architecture, size, functions, "
      "loops, seconds, failure, error, traits) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  binary.bind(1, row.path)
      .bind(2, row.sha256)
      .bind_or_null(3, format)
      .bind_or_null(4, architecture)
      .bind(5, static_cast<int64_t>(row.size))
      .bind(8, row.seconds)
      .bind_or_null(9, row.failure)
      .bind_or_null(10, row.error);
  // Parameters left unbound are NULL, so a failed binary has NULL for functions, loops and traits,
  // distinct from a count of 0. A negative function_count is likewise stored as NULL.
  if (report != nullptr) {
    if (report->function_count >= 0)
      binary.bind(6, report->function_count);
    binary.bind(7, report->loop_count);
    binary.bind(11, report->traits);
  }
  if (!binary.run()) {
    error = sqlite_error(db_, path_);
    return false;
  }
  const int64_t id = sqlite3_last_insert_rowid(db_);
  if (report != nullptr && !insert_report(id, *report, error))
    return false;
  if (!insert_files(files, error))
    return false;
  if (!transaction.commit()) {
    error = sqlite_error(db_, path_);
    return false;
  }
  return true;
}

bool SurveyStore::add_files(const std::vector<FileRow> &files, std::string &error) {
  Transaction transaction(db_);
  if (!transaction.began() || !insert_files(files, error) || !transaction.commit()) {
    // insert_files has set its own message, so only a failed BEGIN or COMMIT needs one here; this
    // relies on error being empty on entry.
    if (error.empty())
      error = sqlite_error(db_, path_);
    return false;
  }
  return true;
}

int64_t SurveyStore::remove_orphans(std::string &error) {
  Transaction transaction(db_);
  if (!transaction.began() ||
      !exec("DELETE FROM binaries WHERE sha256 NOT IN (SELECT sha256 FROM files)", error))
    return -1;
  // Counts only rows deleted directly, not those removed by cascade, so the number is that of
  // binaries.
  const int64_t removed = sqlite3_changes(db_);
  if (!transaction.commit()) {
    error = sqlite_error(db_, path_);
    return -1;
  }
  return removed;
}

int64_t SurveyStore::merge(const std::string &other, std::string &error) {
  // The other database is checked as a reader would open it first: its
  // version and tables.
  if (!SurveyStore::open(other, Access::read, error))
    return -1;
  // SQLite does not attach inside a transaction, so this precedes it. The connection that checked
  // the other file is already closed, as its store was a temporary in the condition above.
  Statement attach(db_, "ATTACH DATABASE ? AS other");
  attach.bind(1, other);
  if (!attach.run()) {
    error = sqlite_error(db_, other);
    return -1;
  }
  // Stays -1 until the steps succeed, so that 0 can mean nothing new. The temporary tables map
  // ids: if the other's binary 7 becomes 42 here, its loop number 3 is found again as (42, 3), and
  // its nests follow that loop's new id. Where both databases know a path, this one's files row is
  // kept, even if the contents differ.
  int64_t added = -1;
  {
    Transaction transaction(db_);
    // Rows are matched by what they are, never by id: a binary by its
    // content, a function by its start, a loop by its number, a forest
    // element by its position.
    const char *steps = R"sql(
CREATE TEMP TABLE merging AS
  SELECT id AS other_id, sha256 FROM other.binaries
  WHERE sha256 NOT IN (SELECT sha256 FROM main.binaries);
INSERT INTO main.binaries(path, sha256, format, architecture, size, functions, loops, seconds,
                          failure, error, traits)
  SELECT b.path, b.sha256, b.format, b.architecture, b.size, b.functions, b.loops, b.seconds,
         b.failure, b.error, b.traits
  FROM other.binaries b JOIN merging m ON m.other_id = b.id ORDER BY b.id;
CREATE TEMP TABLE binary_ids AS
  SELECT m.other_id, mb.id AS main_id FROM merging m JOIN main.binaries mb USING (sha256);
INSERT INTO main.functions(binary_id, name, start, loops, unresolved_jumps, bytes_in_no_block)
  SELECT i.main_id, f.name, f.start, f.loops, f.unresolved_jumps, f.bytes_in_no_block
  FROM other.functions f JOIN binary_ids i ON i.other_id = f.binary_id ORDER BY f.id;
INSERT INTO main.loops(binary_id, function_id, number, header, blocks, instructions, entries,
                       ranges, traits)
  SELECT i.main_id, mf.id, l.number, l.header, l.blocks, l.instructions, l.entries, l.ranges,
         l.traits
  FROM other.loops l JOIN binary_ids i ON i.other_id = l.binary_id
  JOIN other.functions f ON f.id = l.function_id
  JOIN main.functions mf ON mf.binary_id = i.main_id AND mf.start = f.start ORDER BY l.id;
CREATE TEMP TABLE loop_ids AS
  SELECT l.id AS other_id, ml.id AS main_id
  FROM other.loops l JOIN binary_ids i ON i.other_id = l.binary_id
  JOIN main.loops ml ON ml.binary_id = i.main_id AND ml.number = l.number;
INSERT INTO main.nests(loop_id, position, depth, parent, header, header_block, reducible,
                       entry_count, exit_count, blocks, instructions, entries, exits, traits)
  SELECT i.main_id, n.position, n.depth, n.parent, n.header, n.header_block, n.reducible,
         n.entry_count, n.exit_count, n.blocks, n.instructions, n.entries, n.exits, n.traits
  FROM other.nests n JOIN loop_ids i ON i.other_id = n.loop_id ORDER BY n.id;
INSERT OR IGNORE INTO main.tags(nest_id, tag)
  SELECT mn.id, t.tag
  FROM other.tags t JOIN other.nests n ON n.id = t.nest_id
  JOIN loop_ids i ON i.other_id = n.loop_id
  JOIN main.nests mn ON mn.loop_id = i.main_id AND mn.position = n.position;
INSERT OR IGNORE INTO main.files(path, sha256, size, mtime_ns)
  SELECT path, sha256, size, mtime_ns FROM other.files;
UPDATE main.binaries SET path = (SELECT min(f.path) FROM main.files f
                                 WHERE f.sha256 = main.binaries.sha256)
  WHERE EXISTS (SELECT 1 FROM main.files f WHERE f.sha256 = main.binaries.sha256
                AND f.path < main.binaries.path);
)sql";
    if (transaction.began() && exec(steps, error)) {
      // Each row of merging is one binary this database lacked, so its count is the number added.
      // It must be read before the cleanup drops the table.
      Statement count(db_, "SELECT count(*) FROM temp.merging");
      added = count.row() ? count.int_at(0) : 0;
    }
    if (added >= 0 && !transaction.commit()) {
      error = sqlite_error(db_, path_);
      added = -1;
    }
    if (added < 0 && error.empty())
      error = sqlite_error(db_, path_);
  }
  // The cleanup runs after the inner block has ended the transaction, because DETACH is refused
  // within one. Its own errors go to a separate string so that they cannot replace the reason for
  // a failed merge; IF EXISTS covers tables that a rollback has already removed.
  std::string ignored;
  exec(
      "DROP TABLE IF EXISTS temp.merging; DROP TABLE IF EXISTS temp.binary_ids; "
      "DROP TABLE IF EXISTS temp.loop_ids; DETACH DATABASE other",
      ignored);
  return added;
}

}  // namespace sim::survey
