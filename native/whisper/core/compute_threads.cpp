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
  std::unique_lock<std::mutex> lk(lock_);
  const uint64_t ticket = nextTicket_++;
  unsigned count = 0;
  changed_.wait(lk, [&] {
    count = std::clamp<unsigned>(static_cast<unsigned>(std::max(wanted, 1)), 1u, capacity_);
    return ticket == serving_ && inUse_ + count <= capacity_;
  });
  inUse_ += count;
  ++serving_;
  lk.unlock();
  changed_.notify_all();  // the next ticket may fit as well
  return Grant(*this, static_cast<int>(count));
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
  return static_cast<unsigned>(nextTicket_ - serving_);
}

}  // namespace norva_whisper
