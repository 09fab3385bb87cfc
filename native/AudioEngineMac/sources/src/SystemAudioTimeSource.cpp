#include "SystemAudioTimeSource.h"

#include <CoreAudioTypes/HostTime.h>

#include <thread>

#include "presentation_time.h"

namespace norva_meetings {

uint64_t SystemAudioTimeSource::wallTicks(uint64_t hostTime) {
  return presentation_time::getAlignedSystemTimeFromHostTime(hostTime);
}

uint64_t SystemAudioTimeSource::wallNow() { return wallTicks(AudioGetCurrentHostTime()); }

SystemAudioTimeSource::SteadyTime SystemAudioTimeSource::steadyNow() { return std::chrono::steady_clock::now(); }

void SystemAudioTimeSource::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool SystemAudioTimeSource::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                      SteadyTime deadline, const std::function<bool()>& ready) {
  return condition.wait_until(lock, deadline, ready);
}

std::shared_ptr<SystemAudioTimeSource> SystemAudioTimeSource::real() {
  static const auto clocks = std::make_shared<SystemAudioTimeSource>();
  return clocks;
}

}  // namespace norva_meetings
