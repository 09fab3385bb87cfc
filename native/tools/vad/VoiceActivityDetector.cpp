/*
 * Wraps one fvad instance. The make overloads create it and may set its sample rate and
 * aggressiveness. detect runs the instance on one frame, or cuts a longer buffer into frames of a
 * fixed length, labelling each with its start in milliseconds. The instance keeps state between
 * calls, which reset clears, and the destructor frees it.
 */
#include "VoiceActivityDetector.h"

#include <fvad.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace norva_vad {

using VAD = VoiceActivityDetector;

std::shared_ptr<VAD> VAD::make() {
  Fvad* inst = fvad_new();
  // When fvad_new fails, every make overload returns a null pointer, which callers must check.
  if (inst == nullptr) return nullptr;
  return std::shared_ptr<VAD>(new VAD(inst));
}

std::shared_ptr<VAD> VAD::make(DetectionAggressiveness agressiveness) {
  auto vad = make();
  if (vad) vad->setAgressiveness(agressiveness);
  return vad;
}

// A rate fvad refuses is not applied, and no error is reported; the aggressiveness is still set.
std::shared_ptr<VAD> VAD::make(int64_t sampleRate, DetectionAggressiveness agressiveness) {
  auto vad = make();
  if (!vad) return vad;
  vad->setSampleRate(sampleRate);
  vad->setAgressiveness(agressiveness);
  return vad;
}

VAD::~VoiceActivityDetector() { fvad_free(inst_); }

void VAD::setAgressiveness(DetectionAggressiveness value) {
  const auto raw = static_cast<int32_t>(value);
  // An aggressiveness the library rejects ends the process. detectionAggressivenessFromRaw only
  // gives the raw values 0 to 3.
  if (fvad_set_mode(inst_, raw) != 0) {
    const std::string message = "Fatal error: Invalid value: " + std::to_string(raw) + "\n";
    std::fputs(message.c_str(), stderr);
    std::abort();
  }
  agressiveness_ = value;
}

void VAD::setSampleRate(int64_t value) {
  // A value outside the int range is ignored without error, leaving the previous rate.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return;
  if (fvad_set_sample_rate(inst_, static_cast<int>(value)) == 0) sampleRate_ = value;
}

void VAD::reset() { fvad_reset(inst_); }

VAD::VoiceActivity VAD::detect(const int16_t* frames, size_t count) {
  // fvad_process gives 1 for voice, 0 for none and -1 for an invalid frame length, so an invalid
  // frame also reads as inactive.
  return fvad_process(inst_, frames, count) == 1 ? VoiceActivity::activeVoice : VoiceActivity::inActiveVoice;
}

VAD::VoiceActivity VAD::detect(const int16_t* frames, Duration lengthInMilliSec) {
  // Example: 30 ms at a stored rate of 16000 Hz gives 480 samples. The rate used is the one set on
  // the detector, not the data's own rate.
  const int64_t count = static_cast<int64_t>(lengthInMilliSec) * sampleRate_ / 1000;
  return detect(frames, static_cast<size_t>(count));
}

std::optional<std::vector<VAD::VoiceActivityInfo>> VAD::detect(const AVAudioPCMBuffer& buffer, Duration byEachMilliSec,
                                                               int64_t offset, std::optional<int64_t> duration) {
  int16_t* const* channels = buffer.int16ChannelData();
  // A buffer without 16-bit integer channel data, a float buffer for instance, gives nullopt.
  if (channels == nullptr) return std::nullopt;
  const int64_t length = buffer.frameLength();
  const size_t stride = buffer.stride();
  const auto rate = static_cast<int64_t>(buffer.format()->sampleRate());
  if (stride == 1) return detect(channels[0], length, rate, byEachMilliSec, offset, duration);
  // The first channel of interleaved samples, side by side as the detector takes them.
  std::vector<int16_t> first(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) first[i] = channels[0][i * stride];
  return detect(first.data(), length, rate, byEachMilliSec, offset, duration);
}

std::vector<VAD::VoiceActivityInfo> VAD::detect(const int16_t* samples, int64_t length, int64_t rate,
                                                Duration byEachMilliSec, int64_t offset,
                                                std::optional<int64_t> duration) {
  std::vector<VoiceActivityInfo> infos;
  const auto by = static_cast<int64_t>(byEachMilliSec);
  if (rate <= 0) return infos;
  // Example: 16000 samples at 16000 Hz, an offset of 500 ms and 30 ms frames. The offset is 8000
  // samples and the span is 500 ms, giving 16 frames of 480 samples. They are labelled 500, 530
  // and so on up to 950, and the 20 ms remainder is dropped.
  const int64_t offsetSamples = offset * rate / 1000;
  int64_t span = (length - offsetSamples) * 1000 / rate;
  if (duration) span = std::min(span, *duration);
  const int64_t frameCount = span / by;
  if (frameCount <= 0) return infos;
  const int64_t frameSamples = by * rate / 1000;
  infos.reserve(static_cast<size_t>(frameCount));
  for (int64_t i = 0; i < frameCount; ++i) {
    const int64_t first = offsetSamples + i * frameSamples;
    // The end is clamped to the buffer, and a frame with no samples is reported as inactive rather
    // than read.
    const int64_t last = std::min(first + frameSamples, length);
    const VoiceActivity activity =
        last > first ? detect(samples + first, static_cast<size_t>(last - first)) : VoiceActivity::inActiveVoice;
    infos.push_back({offset + i * by, activity});
  }
  return infos;
}

std::optional<VAD::DetectionAggressiveness> detectionAggressivenessFromRaw(int32_t raw) {
  // Only the raw values 0 to 3 are accepted, matching the range the library's modes take.
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<VAD::DetectionAggressiveness>(raw);
}

std::optional<VAD::VoiceActivity> voiceActivityFromRaw(int32_t raw) {
  if (raw != 0 && raw != 1) return std::nullopt;
  return static_cast<VAD::VoiceActivity>(raw);
}

std::optional<VAD::Duration> durationFromRaw(int64_t raw) {
  if (raw != 10 && raw != 20 && raw != 30) return std::nullopt;
  return static_cast<VAD::Duration>(raw);
}

}  // namespace norva_vad
