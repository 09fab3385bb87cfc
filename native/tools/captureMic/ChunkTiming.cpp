#include "ChunkTiming.h"

#include <cmath>

namespace norva_mic {

bool chunkIsDue(double t, double startDate, double appCreatedTime, double chunkLength) {
  const double reference = startDate >= 0 ? startDate : appCreatedTime;
  return std::fabs(t - reference) >= chunkLength;
}

ChunkSpan chunkSpan(double startDate, double t, double seconds) {
  if (startDate < 0) return {t - seconds, t};
  return {startDate, startDate + seconds};
}

int64_t gapFrames(double audioEnd, double t, double rate) {
  const double frames = std::round((t - audioEnd) * rate);
  // Also false for a time or rate that is not a number; the bound keeps the count in 64 bits.
  if (!(frames >= 4 && frames < 9.0e18)) return 0;
  return static_cast<int64_t>(frames);
}

}  // namespace norva_mic
