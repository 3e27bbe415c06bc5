// What a walk of x86_flow.cpp is made of: how an instruction leaves its
// path, and the lists that a walk leases from its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Zydis/Zydis.h>

#include "flow_blocks.hpp"
#include "flow_questions.hpp"
#include "x86_decoder.hpp"
#include "x86_path_facts.hpp"

namespace sim {

namespace x86 {

// Whether the routines that direct calls land in never return, as one walk
// asked the image: a function calls the same routines again and again, and
// its flow is built against one state of the image (FlowQuestions::take), so
// each target is asked, and noted, once.
class callee_answers {
 public:
  explicit callee_answers(address_index &answers) : answers(answers) { answers.reset(0); }

  bool never_returns(const Image &image, uint32_t target, FlowQuestions *asked) {
    if (const uint32_t *known = answers.find(target))
      return *known != 0;
    const bool answer = ask(image, FlowQuestion::noreturn_target, target, asked);
    answers.insert(target, answer ? 1 : 0);
    return answer;
  }

 private:
  address_index &answers;  // target -> 1 when it never returns, else 0
};

// Instructions by which control leaves the function for its caller.
inline bool returns_to_caller(const decoded_instruction &d) {
  switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_SYSRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
      return true;
    default:
      return false;
  }
}

// How the instruction `d` goes on: to the next, a branch, a jump, an
// indirect jump or nowhere (a call counts as a stop when its routine never
// returns; what the image answers of it is noted in `asked`). `facts` are
// the path's facts before it.
flow_kind classify(const Image &image, const path_facts &facts, const decoded_instruction &d,
                   callee_answers &callees, FlowQuestions *asked);

// A path still to walk: an address and the facts there, an index into the
// walk's shared facts.
struct pending_path {
  uint32_t ea;
  uint32_t facts;
};
// Facts that several paths start with (the targets of one jump), while a
// path uses them.
struct shared_facts {
  explicit shared_facts(const path_facts &facts) : facts(facts) {}
  path_facts facts;
  uint32_t users = 0;
};

// The lists that a walk grows, kept by each thread from one walk to the
// next: discovery and a survey walk a hundred thousand functions, most of
// them small, and the lists' memory would be taken and given back each time.
struct walk_lists {
  std::vector<code_item> items;
  std::vector<uint32_t> bounds_set, targets, leaders;
  address_index decoded{0};
  address_index callees{0};
  std::vector<pending_path> work;
  std::vector<shared_facts> pending_facts;
  bool busy = false;

  void clear() {
    items.clear();
    bounds_set.clear();
    targets.clear();
    leaders.clear();
    work.clear();
    pending_facts.clear();
  }
};

// The thread's lists while one walk uses them; fresh ones for a walk made
// while another is still held. Lists grown past a few MiB by a huge function
// are given back rather than kept.
class walk_lease {
 public:
  walk_lease();
  ~walk_lease();
  walk_lease(const walk_lease &) = delete;
  walk_lease &operator=(const walk_lease &) = delete;
  walk_lists &operator*() const { return *lists; }

 private:
  std::unique_ptr<walk_lists> own;
  walk_lists *lists;
};

}  // namespace x86

}  // namespace sim
