/*
 * Converts HAL host time to aligned wall-clock ticks and hands out one shared process-wide
 * instance.
 */
#include "SystemAudioTimeSource.h"

#include <CoreAudioTypes/HostTime.h>

#include "presentation_time.h"

namespace norva_meetings {

uint64_t SystemAudioTimeSource::wallTicks(uint64_t hostTime) {
  return presentation_time::getAlignedSystemTimeFromHostTime(hostTime);
}

uint64_t SystemAudioTimeSource::wallNow() { return wallTicks(AudioGetCurrentHostTime()); }

std::shared_ptr<SystemAudioTimeSource> SystemAudioTimeSource::real() {
  // A function-local static: created once, and every call returns the same instance.
  static const auto clocks = std::make_shared<SystemAudioTimeSource>();
  return clocks;
}

}  // namespace norva_meetings
