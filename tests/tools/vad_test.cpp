#include <gtest/gtest.h>

#include <vector>

#include "VoiceActivityDetector.h"
#include "VoiceRuns.h"

namespace {

using norva_vad::VoiceActivityDetector;
using VAD = VoiceActivityDetector;
using Info = VAD::VoiceActivityInfo;

constexpr auto V = VAD::VoiceActivity::activeVoice;
constexpr auto U = VAD::VoiceActivity::inActiveVoice;

// Decisions of 30 ms frames from 0 ms on.
std::vector<Info> frames(const std::vector<VAD::VoiceActivity>& decisions) {
  std::vector<Info> out;
  for (size_t i = 0; i < decisions.size(); ++i) out.push_back({static_cast<int64_t>(i) * 30, decisions[i]});
  return out;
}

TEST(VadRunsTest, FramesMergeIntoRunsThatEndAtTheStartOfTheirLastVoicedFrame) {
  struct Case {
    std::vector<VAD::VoiceActivity> decisions;
    std::vector<int64_t> runs;
  };
  std::vector<VAD::VoiceActivity> lone(40, U);
  lone[20] = V;
  const std::vector<Case> cases = {
      {{}, {}},
      {{U, U, U}, {}},
      {{V, V, U}, {0, 30}},      // a run from the frame at 0 ms is reported from 0
      {{U, V, V, V}, {30, 90}},  // a run still open at the end is closed there
      {lone, {600, 600}},        // one voiced frame: start and end alike
      {{V, U, V, V, U, U, V}, {0, 0, 60, 90, 180, 180}},
  };
  for (const Case& c : cases) EXPECT_EQ(norva_vad::mergeRuns(frames(c.decisions)), c.runs);
}

TEST(VadRunsTest, TheLineListsStartsWithADashAndEndsWithABlank) {
  EXPECT_EQ(norva_vad::runLine("a.wav", {0, 450, 900, 1230}), "a.wav: 0-450 900-1230 ");
  EXPECT_EQ(norva_vad::runLine("/x/y z.wav", {}), "/x/y z.wav: ");
}

// Silence: every frame the detector judges is unvoiced, so what counts is which frames it judges.
TEST(VadDetectTest, FramesAreCutByTheBuffersRateAndATrailingPartIsNotExamined) {
  const auto vad = VAD::make(16000, VAD::DetectionAggressiveness::veryAggressive);
  ASSERT_TRUE(vad);
  const auto format = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 16000, 1, false);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, 1600);
  buffer->setFrameLength(1600);  // 100 ms: three whole frames
  EXPECT_EQ(vad->detect(*buffer, VAD::Duration::msec30, 0, std::nullopt),
            std::vector<Info>({{0, U}, {30, U}, {60, U}}));
  EXPECT_EQ(vad->detect(*buffer, VAD::Duration::msec20, 40, 45), std::vector<Info>({{40, U}, {60, U}}));
  buffer->setFrameLength(464);  // 29 ms
  EXPECT_EQ(vad->detect(*buffer, VAD::Duration::msec30, 0, std::nullopt), std::vector<Info>());

  const auto floats = AVAudioPCMBuffer::initWithPCMFormat(
      AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatFloat32, 16000, 1, false), 1600);
  EXPECT_EQ(vad->detect(*floats, VAD::Duration::msec30, 0, std::nullopt), std::nullopt);
}

TEST(VadDetectTest, TheDetectorKeepsOnlyWhatLibfvadTakes) {
  const auto vad = VAD::make();
  ASSERT_TRUE(vad);
  EXPECT_EQ(vad->sampleRate(), 8000);
  EXPECT_EQ(vad->agressiveness(), VAD::DetectionAggressiveness::quality);
  for (int64_t refused : {44100LL, 0LL, -16000LL, (1LL << 32) + 16000}) vad->setSampleRate(refused);
  EXPECT_EQ(vad->sampleRate(), 8000);
  vad->setSampleRate(48000);
  EXPECT_EQ(vad->sampleRate(), 48000);
  vad->setAgressiveness(VAD::DetectionAggressiveness::aggressive);
  EXPECT_EQ(vad->agressiveness(), VAD::DetectionAggressiveness::aggressive);
  // A frame of another length than 10, 20 or 30 ms at the detector's rate is never voice.
  const std::vector<int16_t> samples(479, 1000);
  EXPECT_EQ(vad->detect(samples.data(), samples.size()), U);
}

TEST(VadDetectTest, RawValuesNameCasesOrNothing) {
  EXPECT_EQ(norva_vad::durationFromRaw(20), VAD::Duration::msec20);
  EXPECT_EQ(norva_vad::durationFromRaw(25), std::nullopt);
  EXPECT_EQ(norva_vad::detectionAggressivenessFromRaw(3), VAD::DetectionAggressiveness::veryAggressive);
  EXPECT_EQ(norva_vad::detectionAggressivenessFromRaw(4), std::nullopt);
  EXPECT_EQ(norva_vad::voiceActivityFromRaw(1), V);
  EXPECT_EQ(norva_vad::voiceActivityFromRaw(-1), std::nullopt);
}

}  // namespace
