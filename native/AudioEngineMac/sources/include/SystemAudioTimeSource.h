// Where the system-audio source takes its times from: the wall clock of host times, the steady
// clock, sleeps and timed waits. The source waits for seconds (retry back-offs, the liveness
// watchdog, the format-change window); tests hand in a time source of their own to run those
// waits in milliseconds. The base class is the real clocks.
#pragma once

#include <cstdint>
#include <memory>

#include "steady_time_source.h"

namespace norva_meetings {

class SystemAudioTimeSource : public SteadyTimeSource {
 public:
  // Wall-clock time of a host time (as in AudioTimeStamp::mHostTime), 100-ns ticks since 1970.
  virtual uint64_t wallTicks(uint64_t hostTime);
  // Wall-clock time of now, in the same ticks.
  virtual uint64_t wallNow();

  // The real clocks; one object shared by every source.
  static std::shared_ptr<SystemAudioTimeSource> real();
};

}  // namespace norva_meetings
