// Turns a running byte count into occasional progress values between 0.1 and 1.0, neither more
// often than minIntervalMs nor less often than maxIntervalMs while bytes keep arriving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace norva_meetings {

class ProgressReporter {
 public:
  using Callback = std::function<void(float)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is replaceable so that the time rules can be exercised without waiting.
  explicit ProgressReporter(Clock now = &std::chrono::steady_clock::now);

  void configure(Callback callback, uint64_t totalBytes, uint64_t reportEveryBytes);
  bool isActive() const;
  void advance(uint64_t bytes);

 private:
  Callback callback;
  uint64_t totalBytes = 0;
  uint64_t reportEveryBytes = 0;
  uint64_t processedBytes = 0;
  uint64_t lastReportedBytes = 0;
  std::chrono::steady_clock::time_point lastReportTime{};
  bool reportedOnce = false;
  int64_t minIntervalMs = 250;
  int64_t maxIntervalMs = 5000;
  Clock now;
};

}  // namespace norva_meetings
