// The survey's SQLite database: one row per binary (by content), its
// functions, loops and their forests, and every path seen with that content.
// One writer: a connection in WAL mode, a transaction per binary, so that a
// process killed at any point leaves every binary either whole or absent.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_report.hpp"

namespace sim::survey {

// Raised when the tables' meaning changes; a database of another version is
// refused rather than mixed.
constexpr int SURVEY_SCHEMA_VERSION = 2;

struct FileRow {
  std::string path;
  std::string sha256;  // hex
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// A binary surveyed: a report when the child answered, else a failure.
struct BinaryRow {
  std::string path;  // the least path with this content
  std::string sha256;
  std::string format;  // from the report, else from the file's first bytes
  uint64_t size = 0;
  double seconds = 0;
  std::string failure;  // empty, or "refused", "timeout", "memory", "crash", "output"
  std::string error;    // the reason, one line
};

class SurveyStore {
 public:
  enum class Access { write, read };
  // Opens path (for writing, creating it and its tables when absent); null
  // with "PATH: reason" in error, also for a database of another version.
  static std::unique_ptr<SurveyStore> open(const std::string &path, Access access,
                                           std::string &error);
  ~SurveyStore();
  SurveyStore(const SurveyStore &) = delete;
  SurveyStore &operator=(const SurveyStore &) = delete;

  // What the database knows of path: its content when last seen, its size
  // and time then.
  std::optional<FileRow> file_row(const std::string &path);
  bool has_binary(const std::string &sha256);

  // In one transaction: the binary with everything the report holds (none for
  // a failure) and the files that have its content.
  bool add_binary(const BinaryRow &row, const ImageReport *report,
                  const std::vector<FileRow> &files, std::string &error);
  // Paths whose content is in the database already (a copy, a link, a file
  // seen before); their binary's path becomes the least one.
  bool add_files(const std::vector<FileRow> &files, std::string &error);
  // Binaries that no file has any more (their files changed); answers how
  // many went.
  int64_t remove_orphans(std::string &error);

  // Every binary of another survey database that this one lacks, with its
  // rows, in one transaction; files this one lacks. Answers binaries added.
  int64_t merge(const std::string &other, std::string &error);

  sqlite3 *handle() { return db_; }
  const std::string &path() const { return path_; }

 private:
  SurveyStore(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
  bool exec(const char *sql, std::string &error);
  bool insert_report(int64_t binary_id, const ImageReport &report, std::string &error);
  bool insert_files(const std::vector<FileRow> &files, std::string &error);

  sqlite3 *db_;
  std::string path_;
};

}  // namespace sim::survey
