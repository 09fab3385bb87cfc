/*
 * Checks the stereo normalizer, first its gain rule and then whole files. The gain scales the
 * absolute peak to 0.9, capped at tenfold. normalizeAudio is expected to find one peak across
 * every block and both channels of a float WAV. It must then write each sample times that gain
 * into a float file of the same length. A missing input must surface as std::runtime_error.
 */
#include <AVFAudio/AVAudioFile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "Normalizer.h"

namespace {

using test_support::TempDir;

TEST(StereoNormalizerTest, TheGainBringsThePeakToNineTenthsAtMostTenfold) {
  // Each pair is a peak and its expected gain. 0.9/0.45 gives 2 and 0.9/0.18 gives 5, 0.09 gives
  // exactly 10, and zero or tiny peaks stop at the tenfold cap.
  const std::vector<std::pair<float, float>> cases = {{0.45f, 2.0f},  {1.0f, 0.9f},  {0.0f, 10.0f},
                                                      {0.09f, 10.0f}, {0.18f, 5.0f}, {0.00001f, 10.0f}};
  for (const auto& [peak, gain] : cases) EXPECT_FLOAT_EQ(norva_stereo::gainForPeak(peak), gain) << peak;
}

// Two blocks and a bit, with the loudest sample in the last frame of the second channel: every block
// and every channel counts for the peak, and every sample gets the one gain.
TEST(StereoNormalizerTest, ThePeakOfEveryBlockAndChannelSetsOneGainForAll) {
  TempDir dir;
  const std::string input = (dir.path() / "in.wav").string();
  const std::string output = (dir.path() / "out.wav").string();
  // The extra 1000 frames past two full blocks leave a partial last block, which must still be
  // scanned and scaled.
  constexpr AVAudioFrameCount kFrames = 2 * norva_stereo::kBlockFrames + 1000;
  const auto format = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 16000, 2, false);
  {
    const AVAudioSettings settings = {{AVFormatIDKey, kAudioFormatLinearPCM},
                                      {AVSampleRateKey, 16000},
                                      {AVNumberOfChannelsKey, 2},
                                      {AVLinearPCMBitDepthKey, 32},
                                      {AVLinearPCMIsFloatKey, 1}};
    auto file = AVAudioFile::initForWriting(NSURL::fileURLWithPath(input), settings, nullptr);
    ASSERT_TRUE(file);
    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, kFrames);
    for (AVAudioFrameCount i = 0; i < kFrames; ++i) {
      buffer->floatChannelData()[0][i] = 0.1f * std::sin(i * 0.01f);
      buffer->floatChannelData()[1][i] = 0.05f;
    }
    // The peak is negative and sits in the final partial block, so it counts only if magnitudes
    // are compared and the tail is read. 0.9 / 0.6 then gives the gain of 1.5.
    buffer->floatChannelData()[1][kFrames - 1] = -0.6f;
    buffer->setFrameLength(kFrames);
    ASSERT_TRUE(file->writeFromBuffer(*buffer, nullptr));
  }
  norva_stereo::normalizeAudio(input, output);

  auto in = AVAudioFile::initForReading(NSURL::fileURLWithPath(input), nullptr);
  auto out = AVAudioFile::initForReading(NSURL::fileURLWithPath(output), nullptr);
  ASSERT_TRUE(in && out);
  // The output must keep the float flag, since the reads below fill float buffers and compare
  // float values.
  EXPECT_EQ(out->fileFormat()->streamDescription()->mFormatFlags & kAudioFormatFlagIsFloat, kAudioFormatFlagIsFloat);
  ASSERT_EQ(out->length(), kFrames);
  auto a = AVAudioPCMBuffer::initWithPCMFormat(format, kFrames);
  auto b = AVAudioPCMBuffer::initWithPCMFormat(format, kFrames);
  ASSERT_TRUE(in->readIntoBuffer(*a, nullptr));
  ASSERT_TRUE(out->readIntoBuffer(*b, nullptr));
  // Taking every 997th frame of both channels crosses the block boundaries without comparing every
  // frame.
  for (int c = 0; c < 2; ++c)
    for (AVAudioFrameCount i = 0; i < kFrames; i += 997)
      ASSERT_FLOAT_EQ(b->floatChannelData()[c][i], a->floatChannelData()[c][i] * 1.5f) << c << " " << i;
  EXPECT_FLOAT_EQ(b->floatChannelData()[1][kFrames - 1], -0.9f);
}

TEST(StereoNormalizerTest, AnInputThatCannotBeOpenedIsAnError) {
  TempDir dir;
  EXPECT_THROW(norva_stereo::normalizeAudio((dir.path() / "none.wav").string(), (dir.path() / "out.wav").string()),
               std::runtime_error);
}

}  // namespace
