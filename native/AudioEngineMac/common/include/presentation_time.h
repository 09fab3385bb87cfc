// The one clock of live capture: wall-clock time in 100-ns ticks since 1970, derived from a host time.
#pragma once

#include <cstdint>

namespace norva_meetings::presentation_time {

// Maps a host time (as in AudioTimeStamp::mHostTime) to the wall clock. The host-to-wall offset is
// sampled on every call, so a change of the system clock shows at once; a thread preempted while
// sampling it does not shift the stamp. No allocation.
uint64_t getAlignedSystemTimeFromHostTime(uint64_t hostTime);

// The two clocks the mapping reads. The base class reads the real ones; tests hand in their own to
// make a read come late, as when the thread is preempted between two reads.
class ClockReads {
 public:
  virtual ~ClockReads() = default;
  // Host ticks now, as AudioGetCurrentHostTime.
  virtual uint64_t hostTime();
  // CLOCK_REALTIME now, nanoseconds since 1970.
  virtual uint64_t wallNanos();
};

// Every later mapping, on any thread, reads `clocks`; nullptr goes back to the real clocks. The
// object must outlive every mapping that may still be reading it.
void setClockReads(ClockReads* clocks);

}  // namespace norva_meetings::presentation_time
