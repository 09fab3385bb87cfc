/*
 * Meters float audio buffers in decibels, one level per buffer. The mean of the levels from the
 * last 101 ms goes to the observer, or to a console line when there is none, at most once per 100
 * ms of the injected clock. Levels and their times are kept in parallel deques under mutex.
 */
#include "PowerMeter.h"

#include <cmath>
#include <sstream>

#include "console_line.h"

namespace norva_meetings {

namespace {

constexpr auto kWindow = std::chrono::milliseconds(101);
constexpr auto kReportInterval = std::chrono::milliseconds(100);

}  // namespace

// An empty clock falls back to steady_clock. lastReport starts at construction time, so the first
// report comes at least 100 ms later.
PowerMeter::PowerMeter(Observer observer, Clock clock)
    : clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      lastReport(this->clock()),
      observer(std::move(observer)) {}

void PowerMeter::processInternal(const float* samples, size_t sampleCount, size_t channelCount, float gain) {
  if (!samples || sampleCount == 0) return;
  const size_t channels = channelCount == 0 ? 1 : channelCount;
  // With more than one channel, trailing samples that do not fill a frame are ignored; for
  // example, 7 samples over 2 channels give 3 frames.
  const size_t frames = channels == 1 ? sampleCount : sampleCount / channels;
  if (frames == 0) return;  // fewer samples than channels: nothing whole to meter

  // Each channel's RMS over its own samples of the interleaved buffer, floored, then averaged.
  float amplitudeSum = 0.0f;
  for (size_t c = 0; c < channels; ++c) {
    float sum = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
      const float v = gain * samples[i * channels + c];
      sum += v * v;
    }
    float rms = std::sqrt(sum / static_cast<float>(frames));
    if (!std::isfinite(rms)) rms = minPower;
    amplitudeSum += std::max(rms, minPower);
  }
  // For example, two channels with RMS 0.1 and 0.01 average 0.055, which gives about -25.2 dB.
  float level = 20.0f * std::log10(amplitudeSum / static_cast<float>(channels));
  if (!std::isfinite(level)) level = 20.0f * std::log10(minPower);

  std::lock_guard lock(mutex);
  const auto now = clock();
  levels.push_back(level);
  times.push_back(now);
  // The newest entry always stays; older entries are dropped once they are 101 ms or more older
  // than now.
  while (times.size() > 1 && now - times.front() >= kWindow) {
    times.pop_front();
    levels.pop_front();
  }
  if (now - lastReport >= kReportInterval) {
    printAveragePower();
    lastReport = now;
  }
}

void PowerMeter::printAveragePower() {
  // From processInternal this runs with mutex held, the observer call included; -160 is the result
  // only when levels is empty.
  float average = -160.0f;
  if (!levels.empty()) {
    float sum = 0.0f;
    for (float l : levels) sum += l;
    average = sum / static_cast<float>(levels.size());
  }
  if (observer) {
    observer(average);
  } else {
    // Ten a second: a console's to show, not the log's to keep.
    std::ostringstream line;
    line << "POWER: " << average;
    printConsoleLine(line.str());
  }
}

}  // namespace norva_meetings
