// Output that says why it failed: a full device, a missing directory, a
// directory in the file's place, and output that succeeds.
#include "output_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using sim::app::OutputFile;

std::string read_back(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutputFile, ClosingSaysWhyTheFileFailed) {
  const std::string written = testing::TempDir() + "output_stream_written";
  // More than any C stream buffers, so that the failure comes while writing.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char *name;
    std::string path, text, error;  // error empty: the text reaches the file
  };
  const Case cases[] = {
      {"full device, small write", "/dev/full", "one line\n",
       "/dev/full: No space left on device"},
      {"full device, big write", "/dev/full", big, "/dev/full: No space left on device"},
      {"no such directory", "/nonexistent/dir/page.html", "x",
       "/nonexistent/dir/page.html: No such file or directory"},
      {"a directory", testing::TempDir(), "x", testing::TempDir() + ": Is a directory"},
      {"written", written, big + "end\n", ""},
      {"nothing written", written, "", ""},
  };
  for (const Case &c : cases) {
    OutputFile file(c.path);
    file.stream() << c.text << std::flush;
    std::string error;
    EXPECT_EQ(file.close(error), c.error.empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(read_back(c.path), c.text) << c.name;
    }
  }
}

TEST(ReasonKeepingBuffer, KeepsTheFirstReasonUntilReported) {
  std::FILE *full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  sim::app::ReasonKeepingBuffer buffer(full);
  std::ostream out(&buffer);
  EXPECT_EQ(buffer.failure(), "");
  out << 'c' << std::flush;
  EXPECT_FALSE(out.good());
  EXPECT_EQ(buffer.failure(), "No space left on device");
  buffer.forget_failure();
  EXPECT_EQ(buffer.failure(), "");
  std::fclose(full);
}

TEST(FailureReason, NoneGivenIsAWriteError) {
  EXPECT_EQ(sim::app::failure_reason(0), "write error");
  EXPECT_EQ(sim::app::failure_reason(ENOSPC), "No space left on device");
}

}  // namespace
