#include "flow_prefetch.hpp"

#include <algorithm>

#include "worker_threads.hpp"

namespace sim::app {

void chart_from_flow(const FunctionFlow &flow, bool own_only, std::vector<BlockSpec> &blocks) {
  const size_t count = own_only ? static_cast<size_t>(flow.own_block_count) : flow.blocks.size();
  blocks.resize(count);
  for (size_t b = 0; b < count; ++b) {
    const FlowBlock &from = flow.blocks[b];
    BlockSpec &to = blocks[b];
    to.start = from.start;
    to.end = from.end;
    to.successors.clear();
    for (int s : from.successors)
      if (!own_only || s < flow.own_block_count)
        to.successors.push_back(s);
  }
}

FlowPrefetch::FlowPrefetch(std::shared_ptr<const Image> image, std::vector<size_t> order,
                           unsigned threads, size_t window,
                           std::vector<const Function *> functions, FunctionReader reader)
    : image_(std::move(image)),
      order_(std::move(order)),
      functions_(std::move(functions)),
      reader_(std::move(reader)),
      slots_(window == 0 ? 1 : window),
      spent_(threads) {
  // As many as can start: with none, take() leaves every function to the walk.
  workers_ = start_threads(threads, 0, [this](unsigned worker) { work(worker); });
}

FlowPrefetch::~FlowPrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (current_maker_ != WALK)
      spent_[current_maker_].push_back(std::move(current_));
  }
  consumed_.notify_all();
  for (std::thread &t : workers_)
    t.join();
}

void FlowPrefetch::work(unsigned worker) {
  for (;;) {
    size_t position;
    std::vector<Prefetched> spent;
    bool stop;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto may_go = [&] {
        return stopping_ || claimed_ >= order_.size() || claimed_ < taken_ + slots_.size() ||
               !spent_[worker].empty();
      };
      if (!may_go()) {
        ++waiting_;
        consumed_.wait(lock, may_go);
        --waiting_;
      }
      spent.swap(spent_[worker]);
      stop = stopping_ || claimed_ >= order_.size();
      position = stop || claimed_ >= taken_ + slots_.size() ? SIZE_MAX : claimed_++;
    }
    spent.clear();  // outside the lock, on the thread whose heap made them
    if (stop) {
      // The walk may still hand back flows made here: wait for them until
      // the end, so that none is freed elsewhere.
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        spent.swap(spent_[worker]);
        if (!spent.empty()) {
          lock.unlock();
          spent.clear();
          lock.lock();
          continue;
        }
        if (stopping_)
          return;
        consumed_.wait(lock, [&] { return stopping_ || !spent_[worker].empty(); });
      }
    }
    if (position == SIZE_MAX)
      continue;
    std::unique_lock<std::mutex> lock(mutex_);
    fill(position, worker, lock);
    lock.unlock();
    decoded_.notify_one();  // only the walk waits for decoded flows
  }
}

void FlowPrefetch::fill(size_t position, unsigned maker, std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  Slot done;
  try {
    decode(position, done.done);
  } catch (...) {
    done.failure = std::current_exception();
  }
  lock.lock();
  Slot &slot = slots_[position % slots_.size()];
  slot.done = std::move(done.done);
  slot.failure = done.failure;
  slot.maker = maker;
  slot.ready = true;
}

void FlowPrefetch::decode(size_t position, Prefetched &done) const {
  done.flow = analyze_function(*image_, image_->functions[order_[position]], false);
  chart_from_flow(done.flow, true, done.own_chart);
  if (!reader_ || position >= functions_.size() || functions_[position] == nullptr)
    return;
  std::vector<ea_t> heads;
  heads.reserve(done.flow.instructions.size());
  for (const Instruction &i : done.flow.instructions)
    heads.push_back(i.address);
  // A flow's instructions ascend already: sorted only should they not.
  if (!std::is_sorted(heads.begin(), heads.end()))
    std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  done.reading = reader_(DecodedFunction{*functions_[position], done.own_chart, heads});
}

Prefetched *FlowPrefetch::take(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ >= order_.size() || order_[taken_] != index || workers_.empty())
    return nullptr;
  Slot &slot = slots_[taken_ % slots_.size()];
  while (!slot.ready) {
    // Positions are claimed in order and the window frees only as the walk
    // takes: once none is left to claim, the one wanted is being decoded.
    if (claimed_ < order_.size() && claimed_ < taken_ + slots_.size()) {
      // Workers asleep for want of room take the positions after this one:
      // there is room now, and the walk's decode may be long.
      if (waiting_ > 0)
        consumed_.notify_all();
      fill(claimed_++, WALK, lock);
    } else {
      decoded_.wait(lock, [&] { return slot.ready; });
    }
  }
  slot.ready = false;
  ++taken_;
  // The walk's own flows are freed here, once the lock is given back; the
  // workers' on their makers' threads.
  Prefetched spent_here;
  if (current_maker_ == WALK)
    spent_here = std::move(current_);
  else
    spent_[current_maker_].push_back(std::move(current_));
  current_ = std::move(slot.done);
  current_maker_ = slot.maker;
  const std::exception_ptr failure = slot.failure;
  slot.failure = nullptr;
  // Workers go on in batches: waking one per take costs the walk more than
  // the decode it buys. Half the window free is enough to keep them busy;
  // the last positions need no room.
  const size_t free_slots = taken_ + slots_.size() - claimed_;
  const bool wake = free_slots >= (slots_.size() + 1) / 2 || claimed_ >= order_.size() ||
                    taken_ == order_.size();
  lock.unlock();
  if (wake)
    consumed_.notify_all();
  if (failure)
    std::rethrow_exception(failure);
  return &current_;
}

}  // namespace sim::app
