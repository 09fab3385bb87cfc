// The microphone recorder's signal work and arithmetic: down-mix, gain, conversion to 16 kHz over
// long runs, level lines, the volume clamp, the chunk cut rule and chunk names.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "AudioProcessing.h"
#include "ChunkNames.h"
#include "ChunkTiming.h"
#include "InputVolume.h"

namespace {

using namespace norva_mic;

AVAudioPCMBufferPtr planarBuffer(AVAudioChannelCount channels, double rate, AVAudioFrameCount frames) {
  auto format = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, rate, channels, false);
  AVAudioPCMBufferPtr b = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  b->setFrameLength(frames);
  return b;
}

TEST(ProcessingTest, TheDownMixAveragesTheChannels) {
  AVAudioPCMBufferPtr stereo = planarBuffer(2, 48000, 3);
  const float left[] = {0.2f, 1.0f, -0.5f};
  const float right[] = {0.4f, -1.0f, -0.25f};
  for (int i = 0; i < 3; ++i) {
    stereo->floatChannelData()[0][i] = left[i];
    stereo->floatChannelData()[1][i] = right[i];
  }
  const AVAudioPCMBufferPtr mono = convertToMono(*stereo);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->format()->channelCount(), 1u);
  EXPECT_EQ(mono->format()->sampleRate(), 48000.0);
  ASSERT_EQ(mono->frameLength(), 3u);
  EXPECT_FLOAT_EQ(mono->floatChannelData()[0][0], 0.3f);
  EXPECT_FLOAT_EQ(mono->floatChannelData()[0][1], 0.0f);
  EXPECT_FLOAT_EQ(mono->floatChannelData()[0][2], -0.375f);
}

// Frames out of an hour of 512-frame buffers, the converter drained at the end.
uint64_t framesForAnHour(double rate) {
  const AVAudioPCMBufferPtr mono = planarBuffer(1, rate, 512);
  for (size_t i = 0; i < 512; ++i) mono->floatChannelData()[0][i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  std::unique_ptr<MonoConverter> converter = MonoConverter::make(mono->format());
  uint64_t frames = 0;
  const auto buffers = static_cast<uint64_t>(std::llround(3600 * rate / 512));
  for (uint64_t i = 0; i < buffers; ++i) {
    const AVAudioPCMBufferPtr out = converter->convert(mono);
    EXPECT_TRUE(out);
    if (!out) return 0;
    frames += out->frameLength();
  }
  if (const AVAudioPCMBufferPtr tail = converter->drain()) frames += tail->frameLength();
  return frames;
}

TEST(ProcessingTest, AnHourOfInputGivesAnHourAt16kHzWithinAFewFrames) {
  // 337500 buffers at 48 kHz; 310078 at 44.1 kHz (3599.9963 s).
  EXPECT_NEAR(static_cast<double>(framesForAnHour(48000)), 16000.0 * 3600, 4);
  EXPECT_NEAR(static_cast<double>(framesForAnHour(44100)), 16000.0 * std::llround(3600 * 44100.0 / 512) * 512 / 44100,
              4);
}

TEST(ProcessingTest, TwentyfoldGainOnAFourChannelDeviceSaturatesAndNeverWraps) {
  EXPECT_EQ(gainFor(4), 20.0f);
  EXPECT_EQ(gainFor(3), 20.0f);
  EXPECT_EQ(gainFor(2), 1.0f);
  EXPECT_EQ(gainFor(1), 1.0f);
  const AVAudioFrameCount frames = 4800;
  AVAudioPCMBufferPtr b = planarBuffer(4, 48000, frames);
  for (AVAudioChannelCount c = 0; c < 4; ++c)
    for (AVAudioFrameCount i = 0; i < frames; ++i)
      b->floatChannelData()[c][i] = 0.5f * std::sin(2 * static_cast<float>(M_PI) * 100 * i / 48000);
  applyGain(*b, gainFor(4));
  EXPECT_FLOAT_EQ(b->floatChannelData()[3][120], 20 * 0.5f);  // the crest of the sine, times 20
  std::unique_ptr<MonoConverter> converter;
  const AVAudioPCMBufferPtr out = convertBufferTo16KhzMono(*b, converter);
  ASSERT_TRUE(out);
  ASSERT_GT(out->frameLength(), 1500u);
  const int16_t* s = out->int16ChannelData()[0];
  // 0.1 s of 100 Hz crosses zero 20 times; a sample that wrapped would flip its sign in between.
  int crossings = 0, high = 0, low = 0;
  for (AVAudioFrameCount i = 1; i < out->frameLength(); ++i) {
    crossings += (s[i] > 0) != (s[i - 1] > 0);
    high += s[i] >= 32767;
    low += s[i] <= -32767;
  }
  EXPECT_LE(crossings, 20);
  EXPECT_GE(crossings, 18);
  EXPECT_GT(high, 500);
  EXPECT_GT(low, 500);
}

TEST(ProcessingTest, TheLevelIsTheFirstChannelsLastSampleWhenThereIsOne) {
  AVAudioPCMBufferPtr b = planarBuffer(2, 48000, 4);
  b->floatChannelData()[0][3] = 0.25f;
  b->floatChannelData()[1][3] = 0.75f;
  EXPECT_EQ(lastSample(*b), 0.25f);
  b->setFrameLength(0);  // no last sample: nothing to meter (not sample -1)
  EXPECT_EQ(lastSample(*b), std::nullopt);
  AVAudioPCMBufferPtr integers = AVAudioPCMBuffer::initWithPCMFormat(
      AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, true), 4);
  integers->setFrameLength(4);
  EXPECT_EQ(lastSample(*integers), std::nullopt);
}

TEST(ProcessingTest, LevelLinesShowDecibelsAtMostEveryTenthOfASecond) {
  EXPECT_EQ(levelOf(0.0f), -100.0f);
  EXPECT_NEAR(levelOf(0.5f), -6.0206f, 1e-4);
  EXPECT_NEAR(levelOf(-0.5f), -6.0206f, 1e-4);
  LevelMeter meter;
  EXPECT_EQ(meter.line(0.0f, 1000.0), "POWER: -100.0");
  EXPECT_EQ(meter.line(0.5f, 1000.05), std::nullopt);
  EXPECT_EQ(meter.line(0.5f, 1000.09), std::nullopt);
  const std::optional<std::string> next = meter.line(0.5f, 1000.11);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rfind("POWER: -6.02", 0), 0u) << *next;
  EXPECT_EQ(meter.line(1.0f, 1000.2), std::nullopt);
  EXPECT_EQ(meter.line(1.0f, 1000.25), "POWER: 0.0");
}

TEST(ProcessingTest, TheVolumeIsClampedIntoItsBoundsWithALine) {
  struct Case {
    std::optional<float> volume;
    std::optional<float> to;
    const char* line;
  };
  const Case cases[] = {
      {0.3f, 0.5f, "User's volume was 0.3. Setting to 0.5"},
      {1.0f, 0.95f, "User's volume was 1.0. Setting to 0.95"},
      {0.0f, 0.5f, "User's volume was 0.0. Setting to 0.5"},
      {0.7f, std::nullopt, nullptr},
      {0.5f, std::nullopt, nullptr},
      {0.95f, std::nullopt, nullptr},
      {std::nullopt, std::nullopt, nullptr},  // unreadable: the user's volume stays
  };
  for (const Case& c : cases) {
    const std::optional<VolumeChange> change = volumeClamp(c.volume);
    ASSERT_EQ(change.has_value(), c.to.has_value()) << c.volume.value_or(-1);
    if (!change) continue;
    EXPECT_EQ(change->to, *c.to);
    EXPECT_EQ(change->line, c.line);
  }
}

TEST(ProcessingTest, ChunksAreCutByTimeAndNamedSoThatTheyAbut) {
  struct Cut {
    double t, startDate, firstBuffer, length;
    bool due;
  };
  const Cut cuts[] = {
      {109.99, -1, 100, 10, false}, {110.0, -1, 100, 10, true},   // the first chunk counts from its first buffer
      {119.9, 110, 100, 10, false}, {120.0, 110, 100, 10, true},  // later ones from the previous end
      {100.5, -1, 100, 0, true},    {50.0, 110, 100, 10, true},   // length 0 cuts every buffer; the clock went back
      {100.5, -1, 100, -5, true},
  };
  for (const Cut& c : cuts)
    EXPECT_EQ(chunkIsDue(c.t, c.startDate, c.firstBuffer, c.length), c.due) << c.t << " " << c.startDate;
  // The first chunk ends at the time of the buffer that closed it and starts its audio's length
  // earlier; the next starts exactly there.
  const ChunkSpan first = chunkSpan(-1, 1700000010.25, 10.125);
  EXPECT_DOUBLE_EQ(first.start, 1700000000.125);
  EXPECT_DOUBLE_EQ(first.end, 1700000010.25);
  const ChunkSpan second = chunkSpan(first.end, 1700000030.0, 9.5);
  EXPECT_DOUBLE_EQ(second.start, first.end);
  EXPECT_DOUBLE_EQ(second.end, first.end + 9.5);
  EXPECT_EQ(norva_tools::chunkFilePath("out", first.start, first.end, "-mic.wav"),
            "out/1700000000.125000-1700000010.250000-mic.wav");
}

TEST(ProcessingTest, OnlyABreakOfFourFramesOrMoreIsFilled) {
  const double end = 1700000000.5;  // at Unix times of today, where doubles are coarsest
  struct Case {
    double t, rate;
    int64_t frames;
  };
  const Case cases[] = {
      {end, 48000, 0},
      {end + 3.0 / 48000, 48000, 0},  // jitter of the clock
      {end + 4.0 / 48000, 48000, 4},  // the shortest break that counts
      {end + 10.5, 48000, 504000},    // a stall of 10.5 s
      {end + 1.2, 44100, 52920},      // at the device's own rate
      {end - 0.5, 48000, 0},          // an early buffer is never cut
      {std::numeric_limits<double>::quiet_NaN(), 48000, 0},
      {end + 1e300, 48000, 0},  // no count beyond 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(gapFrames(end, c.t, c.rate), c.frames) << c.t - end;
}

TEST(ProcessingTest, TheWallClockTellsHowLongTheDeviceWasSilentWhateverItsClockDid) {
  const double end = 1700000000.5;  // where the audio so far ends
  const double cycle = 512.0 / 48000;
  const double tolerance = 4.0 / 48000;
  const double slack = 0.05;
  struct Case {
    double t, sincePrevious, shift;
    const char* what;
  };
  const Case cases[] = {
      {end, cycle, 0, "the next buffer"},
      {end + 2 * cycle, 3 * cycle, 0, "a stall of two cycles: the stamps fill it exactly"},
      {end + 2.0, 2.0 + cycle, 0, "a stall as long on both clocks"},
      {end + 2.0, 2.04 + cycle, 0, "a stall whose buffer came late by less than the slack"},
      // The device's clock jumped during a stall: the break filled is what the wall clock saw.
      {end + 2.0, 1.1 + cycle, -0.9, "forward during a stall"},
      {end + 0.3, 0.8 + cycle, 0.5, "back during a stall"},
      {end - 1.7, 0.3 + cycle, 2.0, "back beyond the audio's end during a stall"},
      // The device delivered every sample: nothing is filled, whatever its clock says.
      {end + 60, cycle, -60, "forward while the buffers keep coming"},
      {end + cycle, cycle, -cycle, "forward by a cycle while the buffers keep coming"},
      {end + 0.3, 0, -0.3, "forward in a burst of buffers"},
      {end + 0.3, 0.04 + cycle, -0.3, "forward on a buffer late by less than the slack"},
      {end - 60, cycle, 60, "back: a new time line where the audio ends"},
      {end + 0.3, 0.1 + cycle, -0.2, "forward on a buffer that came 0.1 s late: that is filled"},
      {end + tolerance / 2, cycle, 0, "less than the tolerance ahead"},
      {end - cycle / 2, cycle, 0, "an early buffer keeps its place"},
      {std::numeric_limits<double>::quiet_NaN(), cycle, 0, "a time that is not a number"},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(timeLineShift(end, c.t, cycle, c.sincePrevious, tolerance, slack), c.shift, 1e-6) << c.what;
}

}  // namespace
