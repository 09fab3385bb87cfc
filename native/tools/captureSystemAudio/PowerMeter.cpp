/*
 * Turns audio buffers into per-channel RMS and peak levels in decibels and hands them to other
 * threads. process measures every channel without the lock, then swaps in a new shared list under
 * mu_. values takes the pointer under the lock and copies the list after it, since a published
 * list is never changed.
 */
#include "PowerMeter.h"

#include <Accelerate/Accelerate.h>

#include <cmath>

#include "NumberText.h"

namespace norva_system_audio {

namespace {

// max(x, kMinLevel) that lets NaN through, so that broken samples show as a broken level.
float decibels(float linear) {
  // Example: silence gives 0, floored to 1e-8, so 20 × log10(1e-8) = -160 dB; 0.5 gives about
  // -6.02 dB and 1.0 gives 0 dB.
  const float floored = PowerMeter::kMinLevel >= linear ? PowerMeter::kMinLevel : linear;
  return 20.0f * std::log10(floored);
}

PowerMeter::PowerLevels measure(const float* samples, vDSP_Stride stride, vDSP_Length n) {
  float peak = 0;
  float rms = 0;
  vDSP_maxv(samples, stride, &peak, n);
  vDSP_rmsqv(samples, stride, &rms, n);
  return {decibels(rms), decibels(peak)};
}

// Integer channels are scaled into floats first; `convert` is vDSP_vflt16 or vDSP_vflt32.
template <class Sample, class Convert>
std::vector<PowerMeter::PowerLevels> measureIntegers(Sample* const* channels, AVAudioChannelCount count,
                                                     vDSP_Stride stride, vDSP_Length n, float divisor,
                                                     Convert convert) {
  std::vector<PowerMeter::PowerLevels> levels;
  std::vector<float> scaled(n);
  for (AVAudioChannelCount c = 0; c < count; ++c) {
    convert(channels[c], stride, scaled.data(), 1, n);
    // Dividing by full scale maps integers to about -1..1: an int16 32767 becomes 1.0 (0 dB), and
    // an int32 -2147483648 becomes -1.0.
    vDSP_vsdiv(scaled.data(), 1, &divisor, scaled.data(), 1, n);
    levels.push_back(measure(scaled.data(), 1, n));
  }
  return levels;
}

}  // namespace

void PowerMeter::process(const AVAudioPCMBuffer& buffer) {
  const AVAudioChannelCount channels = buffer.format()->channelCount();
  const vDSP_Length n = buffer.frameLength();
  const auto stride = static_cast<vDSP_Stride>(buffer.stride());
  // The list is filled before it is published and never touched after, which lets values() copy it
  // outside the lock.
  auto levels = std::make_shared<std::vector<PowerLevels>>();
  if (float* const* data = buffer.floatChannelData()) {
    for (AVAudioChannelCount c = 0; c < channels; ++c) levels->push_back(measure(data[c], stride, n));
  } else if (int16_t* const* data = buffer.int16ChannelData()) {
    *levels = measureIntegers(data, channels, stride, n, 32767.0f, vDSP_vflt16);
  } else if (int32_t* const* data = buffer.int32ChannelData()) {
    *levels = measureIntegers(data, channels, stride, n, 2147483648.0f, vDSP_vflt32);
  }
  std::lock_guard lock(mu_);
  values_ = std::move(levels);
}

void PowerMeter::processSilence() {
  std::lock_guard lock(mu_);
  values_ = std::make_shared<std::vector<PowerLevels>>();
}

std::vector<PowerMeter::PowerLevels> PowerMeter::values() const {
  std::shared_ptr<const std::vector<PowerLevels>> values;
  {
    std::lock_guard lock(mu_);
    values = values_;
  }
  return *values;
}

AudioLevels displayedLevels(const std::vector<PowerMeter::PowerLevels>& values) {
  // Only channel 0 counts; with no channels both fields are -160 dB, the meter's floor.
  if (values.empty()) return {-160.0f, -160.0f};
  return {values.front().average, values.front().peak};
}

std::string powerLine(const AudioLevels& levels) { return "POWER: " + norva_tools::shortestText(levels.level); }

}  // namespace norva_system_audio
