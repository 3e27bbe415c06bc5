#pragma once
// Private to sim/loaders: the questions a flow builder asks of the image
// whose answers function discovery may still change (which functions start
// where, which never return), each noted with the answer given, so that a
// flow built while discovery ran can be checked against the finished image.

#include <cstdint>
#include <vector>

#include "elf_image.hpp"

namespace sim {

enum class FlowQuestion : uint8_t {
  // A direct call to the address lands in a routine that never returns
  // (is_noreturn_target).
  noreturn_target,
  // A function of the image starts at the address.
  function_start,
};
constexpr unsigned flow_question_count = 2;

struct AskedQuestion {
  uint32_t address = 0;
  FlowQuestion kind = FlowQuestion::noreturn_target;
  bool answer = false;
};

// The questions one flow's builders asked and what they were told.
class FlowQuestions {
 public:
  void note(FlowQuestion kind, uint32_t address, bool answer) {
    asked_.push_back({address, kind, answer});
  }
  // Each question once, by kind then address. A flow is built against one
  // state of the image, so a question repeated got the same answer.
  std::vector<AskedQuestion> take();

 private:
  std::vector<AskedQuestion> asked_;
};

// The answer the image gives now.
bool answer_now(const Image &image, FlowQuestion kind, uint32_t address);

// answer_now, noted in `asked` when there is a log.
inline bool ask(const Image &image, FlowQuestion kind, uint32_t address, FlowQuestions *asked) {
  const bool answer = answer_now(image, kind, address);
  if (asked)
    asked->note(kind, address, answer);
  return answer;
}

}  // namespace sim
