// The one clock of live capture: wall-clock time in 100-ns ticks since 1970, derived from a host time.
#pragma once

#include <cstdint>

namespace norva_meetings::presentation_time {

// Maps a host time (as in AudioTimeStamp::mHostTime) to the wall clock. The host-to-wall offset is
// sampled on every call, so a change of the system clock shows at once; no allocation.
uint64_t getAlignedSystemTimeFromHostTime(uint64_t hostTime);

}  // namespace norva_meetings::presentation_time
