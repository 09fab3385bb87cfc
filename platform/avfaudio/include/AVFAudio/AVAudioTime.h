// A moment on the host clock and/or on a sample timeline, as AVFAudio hands it to taps.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreAudioTypes/HostTime.h>

#include <cstdint>
#include <memory>

using AVAudioFramePosition = int64_t;

// An immutable value: the private constructor leaves the factories, which hand out shared pointers
// to const, as the only way to build one.
class AVAudioTime {
 public:
  // Only the host time is valid here; the sample time and rate are 0.
  static std::shared_ptr<const AVAudioTime> timeWithHostTime(uint64_t hostTime) {
    return std::shared_ptr<const AVAudioTime>(new AVAudioTime(hostTime, true, 0, false, 0));
  }
  static std::shared_ptr<const AVAudioTime> timeWithHostTime(uint64_t hostTime, AVAudioFramePosition sampleTime,
                                                             double sampleRate) {
    return std::shared_ptr<const AVAudioTime>(new AVAudioTime(hostTime, true, sampleTime, true, sampleRate));
  }

  uint64_t hostTime() const { return hostTime_; }
  bool isHostTimeValid() const { return hostTimeValid_; }
  AVAudioFramePosition sampleTime() const { return sampleTime_; }
  bool isSampleTimeValid() const { return sampleTimeValid_; }
  double sampleRate() const { return sampleRate_; }

  static double secondsForHostTime(uint64_t hostTime) {
    // Converts ticks to seconds by dividing by kHostTimeTicksPerSecond in double precision.
    return static_cast<double>(hostTime) / static_cast<double>(kHostTimeTicksPerSecond);
  }
  static uint64_t hostTimeForSeconds(double seconds) {
    // Zero or negative seconds map to tick 0. Other values are truncated toward zero after
    // scaling, so a fraction of a tick is lost.
    return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds * static_cast<double>(kHostTimeTicksPerSecond));
  }

 private:
  // Each validity flag is stored beside its value, so a reader must check the flag before trusting
  // a zero.
  AVAudioTime(uint64_t hostTime, bool hostTimeValid, AVAudioFramePosition sampleTime, bool sampleTimeValid,
              double sampleRate)
      : hostTime_(hostTime),
        hostTimeValid_(hostTimeValid),
        sampleTime_(sampleTime),
        sampleTimeValid_(sampleTimeValid),
        sampleRate_(sampleRate) {}
  uint64_t hostTime_;
  bool hostTimeValid_;
  AVAudioFramePosition sampleTime_;
  bool sampleTimeValid_;
  double sampleRate_;
};
using AVAudioTimePtr = std::shared_ptr<const AVAudioTime>;
