// Turns each captured float buffer into a level in dB and reports the mean of the levels of the
// last 101 ms at most every 100 ms, to an observer or, without one, to standard output (where the
// process's log lines go there too).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace norva_meetings {

class PowerMeter {
 public:
  using Observer = std::function<void(float)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock: where "now" comes from; tests pass their own, everyone else the steady clock.
  explicit PowerMeter(Observer observer, Clock clock = {});

  // Meters one interleaved buffer of sampleCount samples and channelCount channels. Empty buffers
  // are skipped; a level that is not finite (NaN or infinite samples) counts as the floor.
  void processInternal(const float* samples, size_t sampleCount, size_t channelCount, float gain);
  void printAveragePower();

 private:
  const float minPower = 1e-4f;  // -80 dB
  std::deque<float> levels;
  std::deque<std::chrono::steady_clock::time_point> times;
  std::mutex mutex;
  Clock clock;
  std::chrono::steady_clock::time_point lastReport;
  Observer observer;
};

}  // namespace norva_meetings
