#pragma once
// JavaScript numbers that options turn into 32-bit integers. No Node-API: the callers read the double.

#include <cmath>
#include <cstdint>
#include <limits>

namespace norva_meetings {

// The fraction dropped, as Node-API's int32 conversion does (NaN and infinities give 0), except that
// a finite value beyond the 32-bit range is held at the nearest end of it: wrapped, 2^32 + 50 would
// become a small valid 50.
inline int32_t SaturatedInt32(double value) {
  if (!std::isfinite(value)) return 0;
  constexpr double kLowest = std::numeric_limits<int32_t>::min();
  constexpr double kHighest = std::numeric_limits<int32_t>::max();
  if (value <= kLowest) return std::numeric_limits<int32_t>::min();
  if (value >= kHighest) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(value));
}

}  // namespace norva_meetings
