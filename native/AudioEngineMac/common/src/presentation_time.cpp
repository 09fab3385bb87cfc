#include "presentation_time.h"

#include <atomic>
#include <ctime>

#include "CoreAudioTypes/HostTime.h"

namespace norva_meetings::presentation_time {

namespace {

std::atomic<ClockReads*> g_clockReads{nullptr};

uint64_t realHostTime() { return AudioGetCurrentHostTime(); }

uint64_t realWallNanos() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  return static_cast<uint64_t>(wall.tv_sec) * 1000000000ull + static_cast<uint64_t>(wall.tv_nsec);
}

}  // namespace

uint64_t ClockReads::hostTime() { return realHostTime(); }

uint64_t ClockReads::wallNanos() { return realWallNanos(); }

void setClockReads(ClockReads* clocks) { g_clockReads.store(clocks, std::memory_order_release); }

uint64_t getAlignedSystemTimeFromHostTime(uint64_t hostTime) {
  ClockReads* const clocks = g_clockReads.load(std::memory_order_acquire);
  const uint64_t nowHostNanos = AudioConvertHostTimeToNanos(clocks ? clocks->hostTime() : realHostTime());
  const uint64_t wallNanos = clocks ? clocks->wallNanos() : realWallNanos();
  const uint64_t bufferNanos = AudioConvertHostTimeToNanos(hostTime);
  // Unsigned arithmetic throughout: a buffer time before "now" simply subtracts.
  return (wallNanos - nowHostNanos + bufferNanos) / 100;
}

}  // namespace norva_meetings::presentation_time
