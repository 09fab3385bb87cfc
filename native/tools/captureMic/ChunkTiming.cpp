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

}  // namespace norva_mic
