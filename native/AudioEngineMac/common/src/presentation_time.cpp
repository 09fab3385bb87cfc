#include "presentation_time.h"

#include <ctime>

#include "CoreAudioTypes/HostTime.h"

namespace norva_meetings::presentation_time {

uint64_t getAlignedSystemTimeFromHostTime(uint64_t hostTime) {
  const uint64_t nowHostNanos = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const uint64_t bufferNanos = AudioConvertHostTimeToNanos(hostTime);
  // Unsigned arithmetic throughout: a buffer time before "now" simply subtracts.
  const uint64_t wallNanos = static_cast<uint64_t>(wall.tv_sec) * 1000000000ull + static_cast<uint64_t>(wall.tv_nsec);
  return (wallNanos - nowHostNanos + bufferNanos) / 100;
}

}  // namespace norva_meetings::presentation_time
