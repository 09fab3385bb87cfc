// The level of captured audio: peak and RMS of every channel of the last measured buffer, in
// decibels, and what the metering timer shows of it.
#pragma once

#include <AVFAudio/AVFAudio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Published.h"

namespace norva_system_audio {

class PowerMeter {
 public:
  struct PowerLevels {
    float average;  // RMS level, dB
    float peak;     // peak level, dB
  };
  // The smallest linear value converted to decibels: the floor is -160 dB.
  static constexpr float kMinLevel = 1e-8f;

  // Measures one buffer (32-bit float, signed 16-bit or signed 32-bit samples) and replaces the
  // values, one entry per channel; a buffer of another sample type leaves no entry.
  void process(const AVAudioPCMBuffer& buffer);
  void processSilence();
  // The values of the last measured buffer, channel 0 first; a reader never sees a partial list.
  std::vector<PowerLevels> values() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<PowerLevels>> values_ = std::make_shared<std::vector<PowerLevels>>();
};

struct AudioLevels {
  float level = 0;
  float peakLevel = 0;
};

class AudioLevelsProvider {
 public:
  norva_tools::Published<AudioLevels> audioLevels{AudioLevels{}};
};

// What the metering timer stores: channel 0 of the meter's values, -160 dB when there is none.
AudioLevels displayedLevels(const std::vector<PowerMeter::PowerLevels>& values);
// "POWER: " and the level as its shortest text ("POWER: -160.0").
std::string powerLine(const AudioLevels& levels);

}  // namespace norva_system_audio
