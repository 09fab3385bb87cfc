/*
 * Turns byte counts into progress callbacks, limited by a minimum and a maximum interval and an
 * optional byte step.
 */
#include "media_pipeline/progress_reporter.h"

#include <cmath>

namespace norva_meetings {

ProgressReporter::ProgressReporter(Clock now) : now(std::move(now)) {}

void ProgressReporter::configure(Callback newCallback, uint64_t total, uint64_t everyBytes) {
  callback = std::move(newCallback);
  totalBytes = total;
  reportEveryBytes = everyBytes;
  lastReportTime = now();
  reportedOnce = false;
}

bool ProgressReporter::isActive() const { return static_cast<bool>(callback); }

void ProgressReporter::advance(uint64_t bytes) {
  if (bytes == 0 || !callback) return;
  processedBytes += bytes;
  const auto current = now();
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(current - lastReportTime).count();
  // After the first report nothing is sent sooner than minIntervalMs; after that, a report needs
  // either the byte step or maxIntervalMs to pass.
  if (reportedOnce && elapsed < minIntervalMs) return;
  const bool dueByBytes = reportEveryBytes != 0 && processedBytes - lastReportedBytes >= reportEveryBytes;
  if (!dueByBytes && elapsed < maxIntervalMs) return;

  // With no total the value stays 0.5; otherwise 0..1 maps onto 0.1..1.0, so half done gives 0.1 +
  // 0.5 × 0.9 = 0.55.
  float value = 0.5f;
  if (totalBytes != 0) {
    float fraction = static_cast<float>(processedBytes) / static_cast<float>(totalBytes);
    if (fraction > 1.0f) fraction = 1.0f;
    value = std::fmaf(fraction, 0.9f, 0.1f);
  }
  callback(value);
  lastReportedBytes = processedBytes;
  lastReportTime = now();
  reportedOnce = true;
}

}  // namespace norva_meetings
