// A stand-in for the survey's child (VANTRO_SURVEY_CHILD): it behaves as a
// hostile file would make the real one behave, by the file's name, and runs
// the real vantro-sim for every other file.
//   *hang*  never ends
//   *hog*   allocates until it cannot (under --max-memory: std::bad_alloc)
//   *crash* dies of SIGSEGV
//   *slow*  waits 60 s, then runs the real one (a test kills it meanwhile)
// With $SURVEY_FAKE_DELAY (seconds), every other file waits that long first.
// With $SURVEY_FAKE_MARKS, each writes its pid to that folder's NAME.pid first.
// With $SURVEY_FAKE_ARGS, each appends its arguments, as one line, to that file.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef REAL_VANTRO_SIM
#error "REAL_VANTRO_SIM names the vantro-sim to run"
#endif

int main(int argc, char **argv) {
  // Called as: CHILD loops --json FILE [--module PATH] [--threads N]
  if (argc < 4)
    return 2;
  const std::string file = argv[3];
  const std::string name = file.substr(file.find_last_of('/') + 1);
  if (const char *args = std::getenv("SURVEY_FAKE_ARGS")) {
    std::ofstream line(args, std::ios::app);
    for (int i = 1; i < argc; ++i)
      line << (i > 1 ? " " : "") << argv[i];
    line << "\n";
  }
  if (const char *marks = std::getenv("SURVEY_FAKE_MARKS"))
    std::ofstream(std::string(marks) + "/" + name + ".pid") << getpid() << "\n";
  if (name.find("hang") != std::string::npos)
    for (;;)
      pause();
  if (name.find("hog") != std::string::npos) {
    std::vector<char *> blocks;
    for (;;) {
      char *block = new char[16 << 20];
      std::memset(block, 1, 16 << 20);
      blocks.push_back(block);
    }
  }
  // The default action, not a sanitizer's report: the child dies of the signal.
  if (name.find("crash") != std::string::npos) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (name.find("slow") != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (const char *delay = std::getenv("SURVEY_FAKE_DELAY")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(delay)));
  }
  argv[0] = const_cast<char *>(REAL_VANTRO_SIM);
  execv(REAL_VANTRO_SIM, argv);
  return 127;
}
