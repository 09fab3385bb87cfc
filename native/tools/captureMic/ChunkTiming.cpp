#include "ChunkTiming.h"

#include <algorithm>
#include <cmath>

namespace norva_mic {

bool chunkIsDue(double t, double startDate, double firstBufferTime, double chunkLength) {
  const double reference = startDate >= 0 ? startDate : firstBufferTime;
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

double timeLineShift(double audioEnd, double t, double duration, double now, double sincePrevious, double tolerance) {
  const double gap = t - audioEnd;
  if (gap < -duration) return -gap;
  if (gap <= tolerance) return 0;
  // The device delivered every sample: nothing is missing, whatever its clock says.
  if (sincePrevious - duration < gap / 2) return -gap;
  // The time line maps the latest render cycle to the moment it was seen, so the audio may run up
  // to a buffer ahead of the wall clock.
  const double heard = std::clamp(now + duration - audioEnd, 0.0, gap);
  return gap - heard > tolerance ? heard - gap : 0;
}

}  // namespace norva_mic
