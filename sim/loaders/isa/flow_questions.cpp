/*
 * Reduces a flow's logged questions to a sorted list without repeats, and answers each kind from
 * the image.
 */
#include "flow_questions.hpp"

#include <algorithm>
#include <tuple>

#include "noreturn_names.hpp"

namespace sim {

std::vector<AskedQuestion> FlowQuestions::take() {
  std::vector<AskedQuestion> out;
  // The swap empties the log, so a later take returns only newer questions.
  out.swap(asked_);
  auto key = [](const AskedQuestion &q) { return std::make_tuple(q.kind, q.address); };
  std::sort(out.begin(), out.end(),
            [&](const AskedQuestion &a, const AskedQuestion &b) { return key(a) < key(b); });
  // unique drops only neighbours, hence the sort first; the answer is not compared.
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const AskedQuestion &a, const AskedQuestion &b) {
                          return key(a) == key(b);
                        }),
            out.end());
  return out;
}

bool answer_now(const Image &image, FlowQuestion kind, uint32_t address) {
  switch (kind) {
    case FlowQuestion::noreturn_target:
      return is_noreturn_target(image, address);
    case FlowQuestion::function_start: {
      // An address inside a function but past its start answers false.
      const ImageFunction *there = image.function_at(address);
      return there && there->start == address;
    }
  }
  return false;
}

}  // namespace sim
