/*
 * Draws one line that is rewritten in place, and formats durations for it and for the closing
 * summary.
 */
#include "survey_progress.hpp"

#include <unistd.h>

namespace sim::survey {

// Rounds to whole seconds before choosing the form, so 59.6 prints as "1m00s". From an hour on the
// seconds are dropped: 3725 gives "1h02m".
void format_duration(double seconds, char *text, size_t size) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(text, size, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(text, size, "%ldm%02lds", s / 60, s % 60);
  else
    std::snprintf(text, size, "%lds", s);
}

SurveyProgress::SurveyProgress(size_t files, uint64_t bytes, FILE *out)
    : files_(files), bytes_(bytes), out_(out), shown_(isatty(fileno(out)) != 0) {}

void SurveyProgress::update(size_t files_done, uint64_t bytes_done, uint64_t loops,
                            size_t failures) {
  if (!shown_)
    return;
  const clock::time_point now = clock::now();
  // Redraws at most every 200 ms, except that the first line and the last file are drawn at once.
  if (drawn_ && now - last_ < std::chrono::milliseconds(200) && files_done < files_)
    return;
  last_ = now;
  drawn_ = true;
  constexpr int WIDTH = 24;
  const double part = bytes_ == 0 ? 1.0 : static_cast<double>(bytes_done) / bytes_;
  char bar[WIDTH + 1];
  for (int i = 0; i < WIDTH; ++i)
    bar[i] = i < static_cast<int>(part * WIDTH) ? '#' : '.';
  bar[WIDTH] = '\0';
  char left[32] = "?";
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // A quarter of the bytes done in 30 s leaves 30 * 0.75 / 0.25 = 90 s, shown as "1m30s".
  if (bytes_done > 0 && elapsed >= 1)
    format_duration(elapsed * (1 - part) / part, left, sizeof left);
  std::fprintf(out_, "\r\033[K[%s] %zu of %zu files, %llu loops, %zu failed, %s left", bar,
               files_done, files_, static_cast<unsigned long long>(loops), failures, left);
  std::fflush(out_);
}

// Resetting drawn_ makes a second call, such as the destructor's, print nothing.
void SurveyProgress::clear() {
  if (!drawn_)
    return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace sim::survey
