/*
 * Plain arithmetic on Unix times, with no state kept between calls: when a chunk is due, which
 * span a finished chunk is named for, and how a buffer's device time stamp is set against the wall
 * clock and the audio already written.
 */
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

double timeLineShift(double audioEnd, double t, double duration, double sincePrevious, double tolerance, double slack) {
  const double gap = t - audioEnd;
  if (!std::isfinite(gap) || (gap >= -duration && gap <= tolerance)) return 0;
  const double silent = sincePrevious - duration;
  const double disagreement = std::fabs(gap - silent);
  if (gap > 0 && disagreement <= slack && disagreement < gap / 2) return 0;
  const double heard = silent > slack ? silent : 0;
  // Example: audioEnd 10, t 20, duration 0.01, sincePrevious 0.01 gives gap 10 and silent 0, so
  // heard is 0 and the shift is -10. The buffer then lands at 10, right after the audio.
  return heard - gap;
}

double wallClockSlack(double duration) { return std::max(0.05, 2 * duration); }

}  // namespace norva_mic
