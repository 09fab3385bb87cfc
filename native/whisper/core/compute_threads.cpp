#include "compute_threads.h"

#include <algorithm>
#include <utility>

#include "whisper_params.h"

namespace norva_whisper {

// Half the CPUs this process may run on, and at least what one run takes by default (min(4, usable
// CPUs)). Runs overlapping beyond that gain little when the machine is idle and collapse when other
// processes keep its cores busy: on 8 shared cores four runs of 30 s started at once took 0.83 to 0.94
// of the time they took one after another with a budget of 4 threads, but 0.75 to 3.6 with 8.
ComputeThreads& ComputeThreads::process() {
  static ComputeThreads budget(std::max<unsigned>(defaultThreadCount(), usableCpuCount() / 2));
  return budget;
}

ComputeThreads::ComputeThreads(unsigned capacity) : capacity_(std::max(1u, capacity)) {}

ComputeThreads::Grant ComputeThreads::acquire(int wanted) {
  // A token that can never be stopped: the wait ends only with the turn.
  return *acquire(wanted, std::stop_token());
}

std::optional<ComputeThreads::Grant> ComputeThreads::acquire(int wanted, std::stop_token stop) {
  std::unique_lock<std::mutex> lk(lock_);
  const uint64_t ticket = nextTicket_++;
  waiting_.insert(ticket);
  unsigned count = 0;
  changed_.wait(lk, stop, [&] {
    count = std::clamp<unsigned>(static_cast<unsigned>(std::max(wanted, 1)), 1u, capacity_);
    return servable(ticket, count);
  });
  waiting_.erase(ticket);
  const bool stopped = stop.stop_requested();
  if (!stopped) inUse_ += count;
  lk.unlock();
  changed_.notify_all();  // the next ticket may fit as well, or be first in line now
  if (stopped) return std::nullopt;
  return Grant(*this, static_cast<int>(count));
}

bool ComputeThreads::servable(uint64_t ticket, unsigned count) const {
  return *waiting_.begin() == ticket && inUse_ + count <= capacity_;
}

void ComputeThreads::give(int count) noexcept {
  {
    std::lock_guard<std::mutex> lk(lock_);
    inUse_ -= static_cast<unsigned>(count);
  }
  changed_.notify_all();
}

void ComputeThreads::Grant::release() noexcept {
  if (budget_ != nullptr) {
    budget_->give(count_);
    budget_ = nullptr;
  }
}

void ComputeThreads::Grant::requeue() {
  if (budget_ == nullptr) return;
  ComputeThreads& budget = *budget_;
  release();
  Grant again = budget.acquire(count_);
  budget_ = std::exchange(again.budget_, nullptr);
  count_ = again.count_;
}

void ComputeThreads::setCapacity(unsigned capacity) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    capacity_ = std::max(1u, capacity);
  }
  changed_.notify_all();
}

unsigned ComputeThreads::capacity() const {
  std::lock_guard<std::mutex> lk(lock_);
  return capacity_;
}

unsigned ComputeThreads::inUse() const {
  std::lock_guard<std::mutex> lk(lock_);
  return inUse_;
}

unsigned ComputeThreads::waiting() const {
  std::lock_guard<std::mutex> lk(lock_);
  return static_cast<unsigned>(waiting_.size());
}

}  // namespace norva_whisper
