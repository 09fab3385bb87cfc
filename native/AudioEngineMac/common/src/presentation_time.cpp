#include "presentation_time.h"

#include <atomic>
#include <ctime>

#include "CoreAudioTypes/HostTime.h"

namespace norva_meetings::presentation_time {

namespace {

std::atomic<ClockReads*> g_clockReads{nullptr};
ClockReads g_realClocks;

// A try is three cheap clock reads; a preemption rarely hits more than one of three tries.
constexpr int kClockReadAttempts = 3;

}  // namespace

uint64_t ClockReads::hostTime() { return AudioGetCurrentHostTime(); }

uint64_t ClockReads::wallNanos() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  return static_cast<uint64_t>(wall.tv_sec) * 1000000000ull + static_cast<uint64_t>(wall.tv_nsec);
}

void setClockReads(ClockReads* clocks) { g_clockReads.store(clocks, std::memory_order_release); }

uint64_t getAlignedSystemTimeFromHostTime(uint64_t hostTime) {
  ClockReads* const replaced = g_clockReads.load(std::memory_order_acquire);
  ClockReads& clocks = replaced ? *replaced : g_realClocks;
  auto hostNanos = [&clocks] { return AudioConvertHostTimeToNanos(clocks.hostTime()); };
  // The wall clock is read between two host-clock reads. A thread preempted in between would
  // otherwise stamp its buffer late by the preemption, which downstream takes for a gap; a wide
  // bracket shows it. The tightest bracket of a few tries wins, and its middle is taken as the
  // host time of the wall-clock read.
  uint64_t nowHostNanos = 0, wallNanos = 0, narrowest = 0;
  for (int attempt = 0; attempt < kClockReadAttempts; ++attempt) {
    const uint64_t before = hostNanos();
    const uint64_t wall = clocks.wallNanos();
    const uint64_t width = hostNanos() - before;
    if (attempt == 0 || width < narrowest) {
      narrowest = width;
      nowHostNanos = before + width / 2;
      wallNanos = wall;
    }
  }
  const uint64_t bufferNanos = AudioConvertHostTimeToNanos(hostTime);
  // Unsigned arithmetic throughout: a buffer time before "now" simply subtracts.
  return (wallNanos - nowHostNanos + bufferNanos) / 100;
}

}  // namespace norva_meetings::presentation_time
