#pragma once
// The flows that function discovery built, kept so that what decodes the
// functions again (the survey, listings, cross references) can take them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "elf_image.hpp"
#include "flow_blocks.hpp"
#include "flow_questions.hpp"
#include "instruction_set.hpp"

namespace sim {

// A flow built while discovery still changed the image is provisional: it
// holds for a function exactly when the function's start, end and entries are
// the ones it was built for and every question its builder asked of the image
// (flow_questions.hpp) gets the same answer now. The store keeps, per start,
// the last flow given to it with external blocks, compactly (block bounds,
// successors and instruction lengths as variable-length numbers, no strings
// or vectors per instruction), and gives it back only when it holds.
//
// Filling: keep() from any number of threads. freeze() ends the filling;
// from then on the store is read-only and take() may be called from any
// thread (and from processes forked after, which share its pages).
class FlowStore {
 public:
  // A store that drops the questions of the kinds in ignored_kinds (a bit per
  // FlowQuestion) as it keeps them: only a test wants that, to see that a
  // kept flow whose answer changed is caught.
  explicit FlowStore(unsigned ignored_kinds = 0) : ignored_kinds_(ignored_kinds) {}
  FlowStore(const FlowStore &) = delete;
  FlowStore &operator=(const FlowStore &) = delete;

  // Keeps `flow`, built with external blocks for `function` with `asked` the
  // builder's questions, in place of any flow kept for its start. A flow that
  // does not fit the compact form (which every flow of the builders does) is
  // dropped, and so is the one kept before it.
  void keep(const ImageFunction &function, const FunctionFlow &flow,
            std::vector<AskedQuestion> asked);

  // Runs job(0) .. job(count - 1), each once, in any order and on any
  // threads, and returns when all have finished.
  using job_runner = std::function<void(size_t count, const std::function<void(size_t)> &job)>;
  static void run_in_order(size_t count, const std::function<void(size_t)> &job) {
    for (size_t i = 0; i < count; ++i)
      job(i);
  }

  // Ends the filling: keeps only the flows built for one of `functions`
  // (ascending by start) as it is, in one block of memory. Its jobs, which
  // write nothing in common, run by `run`.
  void freeze(const std::vector<ImageFunction> &functions,
              const job_runner &run = run_in_order);
  bool frozen() const { return frozen_; }

  // The kept flow of `function` when it holds on `image` (see above), with
  // its external blocks dropped for no_external_blocks; false, and `flow`
  // untouched, otherwise. While filling too (discovery decoding a function
  // again whose flow nothing changed), beside keep() on other threads.
  bool take(const Image &image, const ImageFunction &function, bool no_external_blocks,
            FunctionFlow &flow) const;

  // What the store holds once frozen: flows (each built for the extent of
  // its function in the image), and their bytes.
  size_t size() const { return starts_.size(); }
  size_t bytes() const { return bytes_size_; }

 private:
  // While filling: the flows' bytes one after another in shards, with a
  // lock each so that the decoding threads seldom wait on one another, and
  // no allocation per flow (freeing a hundred thousand of them on one thread
  // cost more than keeping them). A flow kept again for a start replaces the
  // place of the one before, whose bytes stay unused until the freeze.
  static constexpr size_t shard_count = 64;
  struct place {
    uint32_t start;
    uint32_t offset;  // into bytes
    uint32_t size;    // 0: dropped
  };
  struct shard {
    mutable std::mutex lock;
    std::vector<uint8_t> bytes;
    std::vector<place> places;
    address_index where{256};  // start -> its place
    const place *find(uint32_t start) const {
      const uint32_t *at = where.find(start);
      return at && places[*at].size != 0 ? &places[*at] : nullptr;
    }
  };
  std::vector<shard> shards_ = std::vector<shard>(shard_count);
  const unsigned ignored_kinds_;
  bool frozen_ = false;
  // Once frozen: the flows' starts ascending, and where each one's bytes
  // begin in bytes_ (one more offset, at the end, closes the last).
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> offsets_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t bytes_size_ = 0;
};

}  // namespace sim
