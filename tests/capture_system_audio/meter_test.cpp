// The power meter's levels for each kind of buffer, and the "POWER: " line the metering timer makes
// of them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PowerMeter.h"

namespace {

using norva_system_audio::AudioLevels;
using norva_system_audio::PowerMeter;

// A buffer of `frames` frames, channel c holding values[c] in every frame.
template <class T>
AVAudioPCMBufferPtr Constant(AVAudioCommonFormat type, std::vector<T> values, uint32_t frames,
                             bool interleaved = false) {
  // The sample rate plays no part in the levels; the channel count is the number of values, so
  // {0.5f, 0.25f} makes a two-channel buffer.
  auto format = AVAudioFormat::initWithCommonFormat(type, 16000, static_cast<uint32_t>(values.size()), interleaved);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  buffer->setFrameLength(frames);
  // For an interleaved buffer the stride is the channel count and each channel pointer starts at
  // its own offset in the shared block, so channel[i * stride] steps one frame at a time; a
  // non-interleaved channel has stride 1.
  const size_t stride = buffer->stride();
  for (size_t c = 0; c < values.size(); ++c) {
    T* channel = nullptr;
    // The accessor is chosen at compile time from T, so the common format passed in must hold
    // samples of that same type.
    if constexpr (std::is_same_v<T, float>) channel = buffer->floatChannelData()[c];
    if constexpr (std::is_same_v<T, int16_t>) channel = buffer->int16ChannelData()[c];
    if constexpr (std::is_same_v<T, int32_t>) channel = buffer->int32ChannelData()[c];
    for (uint32_t i = 0; i < frames; ++i) channel[i * stride] = values[c];
  }
  return buffer;
}

// Built from a stream description rather than a common format so that the channel count can be set
// to zero on an otherwise valid mono float layout.
AVAudioPCMBufferPtr NoChannels() {
  AudioStreamBasicDescription d =
      *AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 16000, 1, false)->streamDescription();
  d.mChannelsPerFrame = 0;
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(AVAudioFormat::initWithStreamDescription(&d), 290);
  buffer->setFrameLength(290);
  return buffer;
}

// A fresh meter for each buffer, so one case's levels never carry into the next.
std::vector<PowerMeter::PowerLevels> Measure(const AVAudioPCMBufferPtr& buffer) {
  PowerMeter meter;
  meter.process(*buffer);
  return meter.values();
}

// A constant 0.25 gives twice this, -12.0412 dB.
constexpr float kHalf = -6.0206f;  // 20 log10(0.5)

TEST(PowerMeter, LevelsOfEachKindOfBuffer) {
  struct Case {
    const char* name;
    AVAudioPCMBufferPtr buffer;
    std::vector<std::pair<float, float>> levels;  // (average, peak) per channel
  };
  // Silence and anything the meter cannot read sit at the -160 dB floor. The 32-bit case gives
  // 32767 / 2^31 ≈ 1.53e-5, which is -96.33 dB. A Float64 buffer and a zero-channel buffer give no
  // levels at all.
  const Case cases[] = {
      {"silence", Constant<float>(AVAudioPCMFormatFloat32, {0.0f}, 290), {{-160, -160}}},
      {"constant 0.5", Constant<float>(AVAudioPCMFormatFloat32, {0.5f}, 290), {{kHalf, kHalf}}},
      {"constant -0.5: the peak is the signed maximum",
       Constant<float>(AVAudioPCMFormatFloat32, {-0.5f}, 290),
       {{kHalf, -160}}},
      {"16-bit full scale", Constant<int16_t>(AVAudioPCMFormatInt16, {32767}, 290), {{0, 0}}},
      {"32-bit, divided by 2^31", Constant<int32_t>(AVAudioPCMFormatInt32, {32767}, 290), {{-96.33f, -96.33f}}},
      {"stereo",
       Constant<float>(AVAudioPCMFormatFloat32, {0.5f, 0.25f}, 290),
       {{kHalf, kHalf}, {-12.0412f, -12.0412f}}},
      {"interleaved stereo, read at its stride",
       Constant<float>(AVAudioPCMFormatFloat32, {0.5f, -0.25f}, 290, true),
       {{kHalf, kHalf}, {-12.0412f, -160}}},
      {"0 frames meter as silence", Constant<float>(AVAudioPCMFormatFloat32, {0.5f}, 0), {{-160, -160}}},
      {"no channels", NoChannels(), {}},
      {"another sample type",
       AVAudioPCMBuffer::initWithPCMFormat(
           AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat64, 16000, 1, false), 290),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.buffer);
    const std::vector<PowerMeter::PowerLevels> levels = Measure(c.buffer);
    // Comparing sizes first is what checks that unsupported buffers yield an empty list rather
    // than floor levels.
    ASSERT_EQ(levels.size(), c.levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      EXPECT_NEAR(levels[i].average, c.levels[i].first, 0.01);
      EXPECT_NEAR(levels[i].peak, c.levels[i].second, 0.01);
    }
  }
}

TEST(PowerMeter, ABrokenSampleGivesABrokenLevel) {
  auto buffer = Constant<float>(AVAudioPCMFormatFloat32, {0.5f}, 4);
  // One NaN among four otherwise constant frames is enough to turn both the average and the peak
  // into NaN instead of being skipped.
  buffer->floatChannelData()[0][2] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<PowerMeter::PowerLevels> levels = Measure(buffer);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_TRUE(std::isnan(levels[0].average));
  EXPECT_TRUE(std::isnan(levels[0].peak));
}

TEST(PowerMeter, TheLineShowsChannelZeroOfTheLastBufferOrTheFloor) {
  PowerMeter meter;
  // With no buffer seen yet the displayed level is the -160 floor, printed with one decimal.
  EXPECT_EQ(norva_system_audio::powerLine(norva_system_audio::displayedLevels(meter.values())), "POWER: -160.0")
      << "before the first buffer";
  // Channel 0 holds 0.25 and channel 1 holds 0.5; only channel 0, at -12.04 dB, is shown.
  meter.process(*Constant<float>(AVAudioPCMFormatFloat32, {0.25f, 0.5f}, 290));
  const AudioLevels shown = norva_system_audio::displayedLevels(meter.values());
  EXPECT_NEAR(shown.level, -12.0412f, 0.001);
  const std::string line = norva_system_audio::powerLine(shown);
  ASSERT_EQ(line.rfind("POWER: ", 0), 0u);
  // The number after the 7-character prefix must parse back to exactly the float that was
  // formatted.
  EXPECT_EQ(std::stof(line.substr(7)), shown.level) << line << " reads back as the same float";
  // Seven characters of prefix plus at most eleven for the number.
  EXPECT_LE(line.size(), 7u + 11u) << "the shortest text: " << line;
  // A stop puts the shown level back on the floor rather than keeping the last buffer's level.
  meter.processSilence();
  EXPECT_EQ(norva_system_audio::powerLine(norva_system_audio::displayedLevels(meter.values())), "POWER: -160.0")
      << "after a stop";
  // Whole values still get one decimal, so 0 prints as "0.0".
  EXPECT_EQ(norva_system_audio::powerLine({0.0f, 0.0f}), "POWER: 0.0");
  EXPECT_EQ(norva_system_audio::powerLine({-6.5f, 0.0f}), "POWER: -6.5");
}

}  // namespace
