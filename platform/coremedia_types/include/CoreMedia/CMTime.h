// Core Media's times and time ranges as plain values, and track IDs.
#pragma once

#include <cstdint>

// A time is value / timescale seconds, so {3, 2, kCMTimeFlags_Valid, 0} is 1.5 s.
struct CMTime {
  int64_t value;
  int32_t timescale;
  uint32_t flags;
  int64_t epoch;
};

constexpr uint32_t kCMTimeFlags_Valid = 1;
constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};

inline CMTime CMTimeMake(int64_t value, int32_t timescale) { return CMTime{value, timescale, kCMTimeFlags_Valid, 0}; }
inline double CMTimeGetSeconds(CMTime time) {
  // A zero timescale reads as 0.0 seconds instead of dividing by zero, so kCMTimeInvalid converts
  // to zero.
  return time.timescale == 0 ? 0.0 : static_cast<double>(time.value) / time.timescale;
}
// Needs both the valid flag and a positive timescale.
inline bool CMTimeIsValid(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0 && time.timescale > 0; }

struct CMTimeRange {
  CMTime start;
  CMTime duration;
};

inline CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return CMTimeRange{start, duration}; }

using CMPersistentTrackID = int32_t;
constexpr CMPersistentTrackID kCMPersistentTrackID_Invalid = 0;
