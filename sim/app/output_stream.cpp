/*
 * Carries C++ stream output to C stdio, with every write and flush outcome passing through one
 * recorder. Errors wait there until asked for, so a file's writer learns of them from close(), not
 * from the destructor.
 */
#include "output_stream.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace sim::app {

std::string failure_reason(int reason) {
  return reason != 0 ? std::strerror(reason) : "write error";
}

std::string ReasonKeepingBuffer::failure() const {
  return failed_ ? failure_reason(reason_) : "";
}

bool ReasonKeepingBuffer::noted(bool ok) {
  if (!ok && !failed_) {
    failed_ = true;
    reason_ = errno;
  }
  return ok;
}

ReasonKeepingBuffer::int_type ReasonKeepingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  // Cleared first so that a failure that sets no errno is kept as 0 and reads "write error", not
  // as a stale code.
  errno = 0;
  return noted(std::fputc(traits_type::to_char_type(c), file_) != EOF) ? c : traits_type::eof();
}

std::streamsize ReasonKeepingBuffer::xsputn(const char *text, std::streamsize count) {
  errno = 0;
  const size_t written = std::fwrite(text, 1, static_cast<size_t>(count), file_);
  noted(written == static_cast<size_t>(count));
  return static_cast<std::streamsize>(written);
}

int ReasonKeepingBuffer::sync() {
  errno = 0;
  return noted(std::fflush(file_) == 0) ? 0 : -1;
}

KeptReasonsOnStandardOutput::KeptReasonsOnStandardOutput()
    : previous_(std::cout.rdbuf(&buffer_)) {}

KeptReasonsOnStandardOutput::~KeptReasonsOnStandardOutput() {
  // Must come before the swap: it flushes stdout through buffer_, which dies with this object.
  std::cout.flush();
  std::cout.rdbuf(previous_);
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  errno = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    open_reason_ = errno;
    return;
  }
  buffer_ = std::make_unique<ReasonKeepingBuffer>(file_);
  stream_.rdbuf(buffer_.get());
}

OutputFile::~OutputFile() {
  if (file_ != nullptr)
    std::fclose(file_);
}

bool OutputFile::close(std::string &error) {
  if (file_ == nullptr) {
    error = path_ + ": " + failure_reason(open_reason_);
    return false;
  }
  // Reaches fflush through sync(), so errors of bytes still held by stdio show before failure() is
  // read.
  stream_.flush();
  std::string reason = buffer_->failure();
  errno = 0;
  const bool closed = std::fclose(file_) == 0;
  // Cleared even when fclose fails: the FILE is gone either way, and the destructor must not close
  // it again.
  file_ = nullptr;
  if (reason.empty() && !closed)
    reason = failure_reason(errno);
  stream_.rdbuf(nullptr);
  if (reason.empty())
    return true;
  error = path_ + ": " + reason;
  return false;
}

}  // namespace sim::app
