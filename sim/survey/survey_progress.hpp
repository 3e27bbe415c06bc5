// The survey's progress line on stderr, when stderr is a terminal: files done
// of the total, loops found, failures and the time left (from the bytes done,
// since one large library can take as long as a thousand small ones).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace sim::survey {

class SurveyProgress {
 public:
  SurveyProgress(size_t files, uint64_t bytes, FILE *out);
  ~SurveyProgress() { clear(); }
  SurveyProgress(const SurveyProgress &) = delete;
  SurveyProgress &operator=(const SurveyProgress &) = delete;

  void update(size_t files_done, uint64_t bytes_done, uint64_t loops, size_t failures);
  // Erases the line, so that what follows starts at the left.
  void clear();

 private:
  using clock = std::chrono::steady_clock;
  size_t files_;
  uint64_t bytes_;
  FILE *out_;
  bool shown_, drawn_ = false;
  clock::time_point start_ = clock::now(), last_{};
};

// "1h02m", "3m05s", "42s".
void format_duration(double seconds, char *text, size_t size);

}  // namespace sim::survey
