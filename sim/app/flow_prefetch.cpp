#include "flow_prefetch.hpp"

#include "worker_threads.hpp"

namespace sim::app {

FlowPrefetch::FlowPrefetch(std::shared_ptr<const Image> image, std::vector<size_t> order,
                           unsigned threads, size_t window)
    : image_(std::move(image)), order_(std::move(order)), slots_(window == 0 ? 1 : window) {
  // As many as can start: with none, take() leaves every function to the walk.
  workers_ = start_threads(threads, 0, [this](unsigned) { work(); });
}

FlowPrefetch::~FlowPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  consumed_.notify_all();
  for (std::thread &t : workers_)
    t.join();
}

void FlowPrefetch::work() {
  for (;;) {
    size_t position;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      consumed_.wait(lock, [&] {
        return stopping_ || claimed_ >= order_.size() || claimed_ < taken_ + slots_.size();
      });
      if (stopping_ || claimed_ >= order_.size())
        return;
      position = claimed_++;
    }
    Slot done;
    try {
      done.flow = analyze_function(*image_, image_->functions[order_[position]], false);
    } catch (...) {
      done.failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot &slot = slots_[position % slots_.size()];
      slot.flow = std::move(done.flow);
      slot.failure = done.failure;
      slot.ready = true;
    }
    decoded_.notify_one();  // only the walk waits for decoded flows
  }
}

std::optional<FunctionFlow> FlowPrefetch::take(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ >= order_.size() || order_[taken_] != index || workers_.empty())
    return std::nullopt;
  Slot &slot = slots_[taken_ % slots_.size()];
  decoded_.wait(lock, [&] { return slot.ready; });
  slot.ready = false;
  ++taken_;
  FunctionFlow flow = std::move(slot.flow);
  const std::exception_ptr failure = slot.failure;
  slot.failure = nullptr;
  lock.unlock();
  consumed_.notify_one();  // one slot came free: one worker may go on
  if (failure)
    std::rethrow_exception(failure);
  return flow;
}

}  // namespace sim::app
