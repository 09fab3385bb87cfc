// Where the system-audio source takes its times from: the wall clock of host times, the steady
// clock, sleeps and timed waits. The source waits for seconds (retry back-offs, the liveness
// watchdog, the format-change window); tests hand in a time source of their own to run those
// waits in milliseconds. The base class is the real clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace norva_meetings {

class SystemAudioTimeSource {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~SystemAudioTimeSource() = default;

  // Wall-clock time of a host time (as in AudioTimeStamp::mHostTime), 100-ns ticks since 1970.
  virtual uint64_t wallTicks(uint64_t hostTime);
  // Wall-clock time of now, in the same ticks.
  virtual uint64_t wallNow();
  virtual SteadyTime steadyNow();
  virtual void sleepFor(std::chrono::milliseconds duration);
  // Waits on condition with lock held until ready() or until steadyNow() reaches deadline;
  // returns ready().
  virtual bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                         const std::function<bool()>& ready);

  // The real clocks; one object shared by every source.
  static std::shared_ptr<SystemAudioTimeSource> real();
};

}  // namespace norva_meetings
