// Where code that waits for whole seconds takes its steady time, sleeps and timed waits from;
// tests hand in a source of their own to run those waits without waiting. The base class is the
// real steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace norva_meetings {

class SteadyTimeSource {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~SteadyTimeSource() = default;

  virtual SteadyTime steadyNow();
  virtual void sleepFor(std::chrono::milliseconds duration);
  // Waits on condition with lock held until ready() or until steadyNow() reaches deadline;
  // returns ready().
  virtual bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                         const std::function<bool()>& ready);

  // The real clock; one object shared by every user.
  static std::shared_ptr<SteadyTimeSource> real();
};

}  // namespace norva_meetings
