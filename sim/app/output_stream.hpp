// Output that can say why it failed. A C++ stream turns a failed write into a
// bit and drops errno; these keep the reason of the first failure, so that a
// full disk reads "standard output: No space left on device".
#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace sim::app {

// strerror(reason), or "write error" when the system gave none (reason 0).
std::string failure_reason(int reason);

// A stream buffer that writes straight through a C stream (whose buffer is the
// only one) and keeps errno of the first write that failed.
class ReasonKeepingBuffer : public std::streambuf {
 public:
  explicit ReasonKeepingBuffer(std::FILE *file) : file_(file) {}

  // Empty while every write and flush succeeded; else the first failure's
  // reason ("No space left on device"), "write error" when the system gave none.
  std::string failure() const;
  // After the failure has been reported: a later check sees only new ones.
  void forget_failure() { failed_ = false; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *text, std::streamsize count) override;
  int sync() override;

 private:
  // Records errno when ok is false and nothing failed before; answers ok.
  bool noted(bool ok);

  std::FILE *file_;
  bool failed_ = false;
  int reason_ = 0;
};

// std::cout through a ReasonKeepingBuffer over stdout while this lives; the
// stream's own buffer comes back after (the streams flush std::cout at exit).
class KeptReasonsOnStandardOutput {
 public:
  KeptReasonsOnStandardOutput();
  ~KeptReasonsOnStandardOutput();
  KeptReasonsOnStandardOutput(const KeptReasonsOnStandardOutput &) = delete;
  KeptReasonsOnStandardOutput &operator=(const KeptReasonsOnStandardOutput &) = delete;

 private:
  ReasonKeepingBuffer buffer_{stdout};
  std::streambuf *previous_;
};

// A file that a command writes, created or truncated; close() says whether
// every byte reached it.
class OutputFile {
 public:
  explicit OutputFile(const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Writes go nowhere when the file could not be opened; close() says why.
  std::ostream &stream() { return stream_; }
  // False with error "PATH: REASON" when the file could not be opened, written
  // or closed.
  bool close(std::string &error);

 private:
  std::string path_;
  std::FILE *file_ = nullptr;
  int open_reason_ = 0;
  std::unique_ptr<ReasonKeepingBuffer> buffer_;
  std::ostream stream_{nullptr};
};

}  // namespace sim::app
