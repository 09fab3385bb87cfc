/*
 * Tests a source that decodes M4A, MP3 and WAV containers to a client PCM format and pushes the
 * result into a collecting sink. Each test makes its input with ffmpeg through the fixture's tone
 * helper, configures a fresh source with a path and a client description, runs it, and checks the
 * decoded samples, packet sizes, the reported statuses, or the text that config throws.
 */
#include <cmath>

#include "../media_pipeline/signal_tools.h"
#include "file_test_support.h"
#include "media_pipeline/ext_audio_file_source.h"

using namespace norva_meetings;
using files_test::CollectingSink;
using files_test::FinishRecorder;

namespace {

// The client format most tests ask for: 16 kHz, mono, 16-bit, with sample format 1 (integer; the
// float test passes 0 there).
const MediaTypeDescription kMono16k{MediaType::pcm, {16000, 1, 16, 1, 0, 0}};

class ContainerSourceTest : public files_test::FileElementsTest {
 protected:
  // 3 s of a 1 kHz tone at half of full scale, 44.1 kHz stereo, encoded by ffmpeg with `args`.
  std::string tone(const std::string& name, const std::string& args) {
    // Stderr goes to stdout so any ffmpeg error lands in `out`; with -v error a good encode prints
    // nothing, which is what the empty check below relies on.
    const std::string out = files_test::run(
        "ffmpeg -v error -nostdin -y -f lavfi -i "
        "'aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=44100:d=3' " +
        args + " '" + path(name) + "' 2>&1");
    EXPECT_TRUE(out.empty()) << out;
    return path(name);
  }
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

// M4A, MP3 and WAV to 16 kHz mono 16-bit: the tone's frequency and level kept, the length to
// within one AAC frame, packets of 4096 frames but the last.
TEST_F(ContainerSourceTest, DecodesEachKindToTheClientFormat) {
  struct Case {
    std::string path;
    MediaType kind;
  };
  const Case cases[] = {
      {tone("tone.m4a", "-c:a aac -b:a 128k"), MediaType::mp4},
      {tone("tone.mp3", "-c:a libmp3lame -b:a 128k"), MediaType::mp3},
      {tone("tone.wav", "-c:a pcm_s16le"), MediaType::wav},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<CollectingSink>();
    ExtAudioFileSource source(out, globals);
    const auto own = source.config(c.path, kMono16k);
    EXPECT_EQ(own.mediaType, c.kind) << c.path;
    EXPECT_EQ(own.audioDesc.sampleRate, 44100) << c.path;
    EXPECT_EQ(own.audioDesc.channels, 2) << c.path;
    EXPECT_EQ(files_test::runSource(source), std::vector<int>{0}) << c.path;
    const auto samples = test_support::samples16(out->bytes().data(), out->bytes().size());
    // 3 s at 16 kHz is 48000 frames; 1024 frames of slack cover the padding a lossy encoder adds
    // at the edges.
    EXPECT_NEAR(static_cast<double>(samples.size()), 48000, 1024) << c.path;
    // The fit skips 1600 samples (0.1 s) at each end, where encoder edges would skew amplitude and
    // noise.
    const auto fit = test_support::fitSine(samples, 1000, 16000, 1600, samples.size() - 1600);
    // The fitted amplitude must be within 0.5 dB of the 0.5 that ffmpeg generated.
    EXPECT_NEAR(20 * std::log10(fit.amplitude / 0.5), 0, 0.5) << c.path;
    EXPECT_GT(fit.snrDb, 30) << c.path;  // the tone is what the signal is made of
    const auto packets = out->packets();
    // 8192 bytes is 4096 frames of mono 16-bit; the last packet is left out because it holds only
    // the remainder.
    for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i].size, 8192u) << c.path;
  }
}

// A float client description still gets signed 16-bit integers.
TEST_F(ContainerSourceTest, FloatClientDescriptionsGetIntegers) {
  ExtAudioFileSource source(sink, globals);
  source.config(tone("tone.wav", "-c:a pcm_s16le"), {MediaType::pcm, {16000, 1, 16, 0, 0, 0}});
  EXPECT_EQ(files_test::runSource(source), std::vector<int>{0});
  // 96000 bytes is exactly 48000 frames of 2 bytes: a PCM WAV keeps its length, so no slack is
  // allowed.
  EXPECT_EQ(sink->totalBytes(), 96000u);
  const auto samples = test_support::samples16(sink->bytes().data(), sink->bytes().size());
  // 1600 to 46400 trims 0.1 s from each end of the 48000 samples.
  EXPECT_NEAR(test_support::fitSine(samples, 1000, 16000, 1600, 46400).amplitude, 0.5, 0.03);
}

TEST_F(ContainerSourceTest, RefusesWhatIsNotAnAudioFileOfItsKinds) {
  const std::string wav = tone("tone.wav", "-c:a pcm_s16le");
  // A file named .m4a that holds an ffconcat playlist, not audio: it must be refused even though
  // it points at a valid WAV.
  std::ofstream(path("list.m4a")) << "ffconcat version 1.0\nfile '" << wav << "'\n";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {path("list.m4a"), "Failed to open audio file with ExtAudioFile OSStatus failed: 0x7479703f, 1954115647"},
      {path("missing.m4a"), "Failed to open audio file with ExtAudioFile OSStatus failed: 0xffffffd5, -43"},
  };
  for (const Case& c : cases) {
    ExtAudioFileSource source(sink, globals);
    try {
      source.config(c.path, kMono16k);
      ADD_FAILURE() << c.path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  ExtAudioFileSource source(sink, globals);
  try {
    // The file opens, but a client description with 0 channels fails when it is set.
    source.config(wav, {MediaType::pcm, {16000, 0, 16, 1, 0, 0}});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to set client data format on ExtAudioFile OSStatus failed: 0xfffefbfa, -66566");
  }
}

TEST_F(ContainerSourceTest, SinkFailuresBecomeStatuses) {
  const std::string wav = tone("tone.wav", "-c:a pcm_s16le");
  for (const auto& failure : files_test::sinkFailures()) {
    auto failing = std::make_shared<CollectingSink>();
    failing->onPush([&](int) { failure.thrower(); });
    ExtAudioFileSource source(failing, globals, 4);
    source.config(wav, kMono16k);
    EXPECT_EQ(files_test::runSource(source), std::vector<int>{failure.status});
  }
}

}  // namespace
