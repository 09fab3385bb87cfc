// What a test's clock remembers of the sleeps and timed waits it was asked for: the sleeps in
// order, a hook that runs inside each sleep, and the number of waits begun, which a test can wait
// for (a loop that has begun its n-th wait has done everything before it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace test_support {

class ClockRecorder {
 public:
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Called with each sleep before it returns.
  void onSleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    sleepHook_ = std::move(hook);
  }
  // Timed waits begun so far, and a wait (real time) until at least n have begun.
  uint64_t waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  bool waitForWaits(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waits_ >= n; });
  }

 protected:
  // Keeps a sleep; returns the hook, for the clock to run once it has moved on.
  std::function<void()> recordSleep(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    return sleepHook_;
  }
  void recordWait() {
    std::lock_guard lock(mutex_);
    ++waits_;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void()> sleepHook_;
  uint64_t waits_ = 0;
};

}  // namespace test_support
