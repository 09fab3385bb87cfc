/*
 * Real steady clock: each method forwards to std::chrono::steady_clock, std::this_thread or the
 * condition variable, and real() hands every caller one shared instance.
 */
#include "steady_time_source.h"

#include <thread>

namespace norva_meetings {

SteadyTimeSource::SteadyTime SteadyTimeSource::steadyNow() { return std::chrono::steady_clock::now(); }

void SteadyTimeSource::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool SteadyTimeSource::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                 SteadyTime deadline, const std::function<bool()>& ready) {
  return condition.wait_until(lock, deadline, ready);
}

std::shared_ptr<SteadyTimeSource> SteadyTimeSource::real() {
  // A function-local static, so it is built once, thread-safely, on the first call.
  static const auto clock = std::make_shared<SteadyTimeSource>();
  return clock;
}

}  // namespace norva_meetings
