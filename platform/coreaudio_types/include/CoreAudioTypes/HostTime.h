// The host clock: a monotonic tick counter like the audio hardware's, read from CLOCK_MONOTONIC.
// Ticks run at 24 MHz (as on current Macs), deliberately not nanoseconds, so that code mixing the
// two units shows wrong times in tests instead of passing by accident.
#pragma once

#include <ctime>

#include "CoreAudioTypes.h"

constexpr UInt64 kHostTimeTicksPerSecond = 24000000;

inline UInt64 AudioConvertHostTimeToNanos(UInt64 hostTime) {
  // ticks * 125 / 3, split to stay exact without overflowing for any realistic uptime.
  return (hostTime / 3) * 125 + (hostTime % 3) * 125 / 3;
}

inline UInt64 AudioConvertNanosToHostTime(UInt64 nanos) { return (nanos / 125) * 3 + (nanos % 125) * 3 / 125; }

inline UInt64 AudioGetCurrentHostTime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return AudioConvertNanosToHostTime(static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec));
}

inline Float64 AudioGetHostClockFrequency() { return static_cast<Float64>(kHostTimeTicksPerSecond); }
