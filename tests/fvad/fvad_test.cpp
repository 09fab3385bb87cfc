#include <AudioFile/RiffReader.h>
#include <fvad.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "../support/speech_fixture.h"
#include "../support/temp_dir.h"

extern "C" {
#include "webrtc/common_audio/vad/include/webrtc_vad.h"
}

namespace {

// The 16-bit samples of a mono WAV file.
std::vector<int16_t> readSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  riff::WavLayout layout;
  EXPECT_EQ(riff::readWavLayout(bytes.data(), bytes.size(), layout), riff::WavError::None);
  std::vector<int16_t> samples(layout.dataSize / 2);
  std::memcpy(samples.data(), bytes.data() + layout.dataOffset, samples.size() * 2);
  return samples;
}

struct FvadHandle {
  Fvad* vad = fvad_new();
  ~FvadHandle() { fvad_free(vad); }
};

TEST(Fvad, SettingsAndFrameLengths) {
  FvadHandle h;
  ASSERT_NE(h.vad, nullptr);
  for (int mode : {0, 1, 2, 3}) EXPECT_EQ(fvad_set_mode(h.vad, mode), 0) << mode;
  for (int mode : {-1, 4}) EXPECT_EQ(fvad_set_mode(h.vad, mode), -1) << mode;
  for (int rate : {8000, 16000, 32000, 48000}) EXPECT_EQ(fvad_set_sample_rate(h.vad, rate), 0) << rate;
  for (int rate : {0, 11025, 44100, -8000}) EXPECT_EQ(fvad_set_sample_rate(h.vad, rate), -1) << rate;

  std::vector<int16_t> frame(1440, 0);
  struct Case {
    int rate;
    size_t length;
    int result;
  };
  const Case cases[] = {{8000, 80, 0},   {8000, 160, 0},   {8000, 240, 0},  {8000, 100, -1},
                        {16000, 80, -1}, {16000, 480, 0},  {32000, 960, 0}, {48000, 1440, 0},
                        {48000, 480, 0}, {48000, 481, -1}, {48000, 0, -1}};
  for (const Case& c : cases) {
    ASSERT_EQ(fvad_set_sample_rate(h.vad, c.rate), 0);
    EXPECT_EQ(fvad_process(h.vad, frame.data(), c.length), c.result) << c.rate << " " << c.length;
  }
  EXPECT_EQ(fvad_process(h.vad, nullptr, 160), -1);
  EXPECT_EQ(fvad_process(nullptr, frame.data(), 160), -1);
  // Reset goes back to 8000 Hz: a 10-ms frame at 16 kHz is no longer valid, one at 8 kHz is.
  ASSERT_EQ(fvad_set_sample_rate(h.vad, 16000), 0);
  fvad_reset(h.vad);
  EXPECT_EQ(fvad_process(h.vad, frame.data(), 160), 0);
  EXPECT_EQ(fvad_process(h.vad, frame.data(), 80), 0);
  fvad_free(nullptr);
}

// Speech padded with a second of silence on each side: voice from where the speech begins to just
// after it ends, and the same decisions as the detector's own interface at every rate.
TEST(Fvad, FindsSpeechLikeTheDetectorItself) {
  test_support::TempDir dir;
  for (int rate : {8000, 16000, 48000}) {
    const auto speech = test_support::makeSpeech(dir.path(), "speech.wav", rate, 1, "-b 16 -e signed", 1.0, 1.0);
    ASSERT_FALSE(speech.path.empty()) << "espeak-ng or sox failed";
    const auto samples = readSamples(speech.path);
    const size_t frame = static_cast<size_t>(rate / 100);
    FvadHandle ours;
    ASSERT_EQ(fvad_set_sample_rate(ours.vad, rate), 0);
    ASSERT_EQ(fvad_set_mode(ours.vad, 3), 0);
    VadInst* core = WebRtcVad_Create();
    ASSERT_EQ(WebRtcVad_Init(core), 0);
    ASSERT_EQ(WebRtcVad_set_mode(core, 3), 0);
    double firstVoice = -1, lastVoice = -1;
    for (size_t i = 0; i + frame <= samples.size(); i += frame) {
      const int result = fvad_process(ours.vad, samples.data() + i, frame);
      ASSERT_EQ(result, WebRtcVad_Process(core, rate, samples.data() + i, frame)) << rate << " frame " << i / frame;
      const double t = static_cast<double>(i) / rate;
      if (result == 1) {
        if (firstVoice < 0) firstVoice = t;
        lastVoice = t + 0.01;
      }
    }
    WebRtcVad_Free(core);
    EXPECT_NEAR(firstVoice, speech.speechStart, 0.03) << rate;
    // The detector holds "speech" for up to 9 frames after the voice stops (its hangover).
    EXPECT_GE(lastVoice, speech.speechEnd - 0.03) << rate;
    EXPECT_LE(lastVoice, speech.speechEnd + 0.1) << rate;
  }
}

}  // namespace
