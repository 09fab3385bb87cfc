// The recording pipelines MediaPipelineBuilder makes, on the simulated machine.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "../support/sim_devices.h"
#include "../support/temp_dir.h"
#include "../support/wav_chunks.h"
#include "MicrophoneAudioSource.h"
#include "ReporterSentry.h"
#include "builder_expectations.h"
#include "media_pipeline/audio_tone_generator_source.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

// easylogging++ keeps its shared storage in the definitions this macro expands to, and it must
// appear once in each program, so this test binary carries its own.
INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;
namespace fs = std::filesystem;

namespace {

// A namespace-scope object, so it is constructed before main and before any test runs, and lives
// until the program exits.
const test_support::QuietLogs quietLogs;

// The tone's frequency in hertz, for both the simulated microphone and the other apps' audio;
// expectToneChunks accepts a measured frequency within 2 % of it, 980 to 1020 Hz.
constexpr double kToneHz = 1000.0;

// Each test starts on an empty simulated machine, and TearDown checks that the units, listeners,
// IO procs, taps and aggregate devices are back to the counts taken in SetUp, so every pipeline
// and every failed build must release what it made.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    // With manual pacing, audio moves only when a test calls coreaudio_sim::step, so chunk counts
    // and frame counts follow from the steps taken.
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::flushNotifications();
    // The baseline is taken after the flush so that notifications still pending from the reset are
    // not counted.
    baseline = coreaudio_sim::counters();
  }
  void TearDown() override {
    // The pipeline is stopped and released before the counters are read, because its elements hold
    // units, listeners and taps until then.
    if (pipeline) pipeline->stop();
    pipeline.reset();
    // Notifications raised while the pipeline is torn down are delivered before the counts are
    // compared.
    coreaudio_sim::flushNotifications();
    const coreaudio_sim::Counters now = coreaudio_sim::counters();
    EXPECT_EQ(now.units, baseline.units);
    EXPECT_EQ(now.listeners, baseline.listeners);
    EXPECT_EQ(now.ioProcs, baseline.ioProcs);
    EXPECT_EQ(now.taps, baseline.taps);
    EXPECT_EQ(now.aggregateDevices, baseline.aggregateDevices);
    // Resetting here as well keeps devices a failed test added from reaching the next test.
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  }

  // Passes a copy of dir, so the caller's string is unaffected by whatever the builder does with
  // its folder argument; the level callback ignores every value and the device callback is left
  // empty.
  std::shared_ptr<MediaPipeline> buildMicrophone(const std::wstring& dir, double chunkSeconds) {
    // The set-up's own notifications must not reach the source's listeners.
    coreaudio_sim::flushNotifications();
    std::wstring folder = dir;
    // The chunk size goes through unchanged, so zero, negative and NaN values reach the builder's
    // own checks.
    return MediaPipelineBuilder::buildMicrophoneRecording(folder, recordingFormat, chunkSeconds, "", condition, mutex,
                                                          globals, [](float) {}, {});
  }
  // Same as buildMicrophone without the flush and without a device callback, because the
  // system-audio builder takes none.
  std::shared_ptr<MediaPipeline> buildSystemAudio(const std::wstring& dir, double chunkSeconds) {
    std::wstring folder = dir;
    return MediaPipelineBuilder::buildSystemAudioRecording(folder, recordingFormat, chunkSeconds, condition, mutex,
                                                           globals, [](float) {});
  }

  // The chunks carry the suffix and not the other one, are 16 kHz mono 16-bit and hold the tone.
  void expectToneChunks(const char* suffix, const char* otherSuffix) {
    // At least two finished chunks are required so that more than one chunk boundary is exercised,
    // and no chunk with the other suffix may exist.
    const auto chunks = test_support::finishedWavChunks(output.path(), suffix);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_TRUE(test_support::finishedWavChunks(output.path(), otherSuffix).empty());
    for (const auto& c : chunks) {
      EXPECT_EQ(c.rate, 16000);
      EXPECT_EQ(c.channels, 1);
      EXPECT_EQ(c.bits, 16);
      // Only chunks of at least 8000 samples, half a second at 16 kHz, are measured for frequency,
      // so a short chunk such as the last one is checked for format alone.
      if (c.samples.size() >= 8000) {
        EXPECT_NEAR(test_support::toneFrequency(c.samples, 16000), kToneHz, kToneHz * 0.02);
      }
    }
  }

  test_support::TempDir output;
  std::wstring outputDir = stringToWstring(output.path().string());
  // The first three values are what expectToneChunks checks in every chunk: 16000 Hz, one channel
  // and 16 bits.
  MediaTypeDescription recordingFormat{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
  // The condition and mutex are handed to each built pipeline; the tone test waits on them for the
  // pipeline to finish.
  std::shared_ptr<std::condition_variable> condition = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  std::shared_ptr<MediaPipeline> pipeline;
  coreaudio_sim::Counters baseline;
};

// One argument case: name becomes the instantiated test's name, microphone picks the builder,
// emptyFolder passes an empty folder instead of a missing one, and error is the exact message
// expected.
struct ArgumentCase {
  const char* name;
  bool microphone;
  bool emptyFolder;
  double chunkSeconds;
  const char* error;
};

class BuilderArguments : public Builder, public ::testing::WithParamInterface<ArgumentCase> {};

// The folder is checked first, and nothing is made or logged before both checks pass: a folder
// that does not exist yet is not created.
TEST_P(BuilderArguments, AreCheckedInOrderBeforeAnythingIsMade) {
  // A microphone is added so that the only reason left for a build to fail is the argument under
  // test.
  const ArgumentCase& c = GetParam();
  coreaudio_sim::addDevice(test_support::microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  // The path is inside the temporary directory but is never created; the final check proves the
  // builder did not create it either.
  const fs::path missing = output.path() / "chunks";
  const std::wstring dir = c.emptyFolder ? std::wstring() : stringToWstring(missing.string());
  // Capture starts before the build, so any line logged before an argument is rejected would show
  // up in lines().
  test_support::LogCapture logs;
  try {
    pipeline = c.microphone ? buildMicrophone(dir, c.chunkSeconds) : buildSystemAudio(dir, c.chunkSeconds);
    // Reached only if the builder returned; the case then fails instead of passing silently.
    FAIL() << "built a pipeline";
  } catch (const std::runtime_error& e) {
    // The comparison is on the exact text, so a rewording of a message fails here.
    EXPECT_STREQ(e.what(), c.error);
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(fs::exists(missing));
}

// Cases with both an empty folder and a bad chunk size expect the folder message, which shows the
// folder check runs first.
constexpr const char* kMicFolder = "Output path cannot be empty for microphone recording.";
constexpr const char* kSystemFolder = "Output path cannot be empty for system audio recording.";
constexpr const char* kChunk = "Chunk size must be greater than zero.";
INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderArguments,
    ::testing::Values(ArgumentCase{"MicEmptyFolder", true, true, 2.0, kMicFolder},
                      ArgumentCase{"MicEmptyFolderAndZeroChunk", true, true, 0.0, kMicFolder},
                      ArgumentCase{"MicZeroChunk", true, false, 0.0, kChunk},
                      ArgumentCase{"MicNegativeChunk", true, false, -1.5, kChunk},
                      ArgumentCase{"MicNaNChunk", true, false, std::numeric_limits<double>::quiet_NaN(), kChunk},
                      ArgumentCase{"SystemEmptyFolder", false, true, 2.0, kSystemFolder},
                      ArgumentCase{"SystemEmptyFolderAndZeroChunk", false, true, -1.0, kSystemFolder},
                      ArgumentCase{"SystemZeroChunk", false, false, 0.0, kChunk}),
    [](const auto& info) { return std::string(info.param.name); });

// A 48 kHz stereo microphone, logged in its own format, comes out as 16 kHz mono "-mic.wav" chunks
// that hold the tone at its own speed.
TEST_F(Builder, MicrophoneChainResamplesIntoMicChunks) {
  // A two-channel microphone; the build lines below expect its own format, 48000 Hz, 2 channels,
  // 32 bits, to be logged before conversion.
  auto mic = test_support::microphone("usb-mic", 2);
  mic.signal.frequency = kToneHz;
  coreaudio_sim::addDevice(mic);
  coreaudio_sim::setDefaultInput("usb-mic");
  // Flushing here keeps the notifications from adding the device and setting the default input
  // away from the listeners the build installs.
  coreaudio_sim::flushNotifications();
  // Records every call of the device callback, so the expectation below checks both the values and
  // that it was called exactly once.
  std::vector<std::tuple<std::string, std::string, bool>> told;
  test_support::LogCapture logs;
  {
    std::wstring folder = outputDir;
    pipeline = MediaPipelineBuilder::buildMicrophoneRecording(
        folder, recordingFormat, 1.0, "", condition, mutex, globals, [](float) {},
        [&](const std::string& uid, const std::string& name, bool tracking) {
          told.emplace_back(uid, name, tracking);
        });
  }
  // The callback reports the default input's uid, its name and true.
  EXPECT_EQ(told, (std::vector<std::tuple<std::string, std::string, bool>>{{"usb-mic", "usb-mic name", true}}));
  expectLinesInOrder(logs, microphoneBuildLines(output.path().string(), "1", "48000", "2", "32"));

  pipeline->start();
  const AudioObjectID id = coreaudio_sim::deviceId("usb-mic");
  // Assuming 512 frames per cycle, 8 × 32 × 512 = 131072 frames at 48 kHz is about 2.73 s, enough
  // for at least two finished one-second chunks.
  for (int i = 0; i < 8; ++i) coreaudio_sim::step(id, 32);  // 2.7 s
  pipeline->stop();
  // Stopping does not count as finishing; only a source that reaches its own end, as the tone
  // does, finishes a pipeline.
  EXPECT_FALSE(pipeline->hasFinished());

  expectToneChunks("-mic.wav", "-system.wav");
}

TEST_F(Builder, SystemAudioChainRecordsTheTapIntoSystemChunks) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  // The sine plays in other apps, so the system-audio tap is what carries it into the chunks.
  coreaudio_sim::setOtherAppAudio(test_support::sine(kToneHz, 0.5));
  coreaudio_sim::flushNotifications();
  test_support::LogCapture logs;
  pipeline = buildSystemAudio(outputDir, 1.0);
  expectLinesInOrder(logs, systemAudioBuildLines(output.path().string(), "1", "48000", "2", "32"));

  // The build made exactly one aggregate device; stepping that device, not the speakers, is what
  // drives the tap's capture.
  const auto made = test_support::aggregates();
  ASSERT_EQ(made.size(), 1u);
  pipeline->start();
  for (int i = 0; i < 8; ++i) coreaudio_sim::step(made[0].id, 32);
  pipeline->stop();

  expectToneChunks("-system.wav", "-mic.wav");
}

// A failure while an element is made or configured leaves the builder, and what was made so far
// is released: nothing stays on the machine.
TEST_F(Builder, NoMicrophonePassesTheSourcesErrorOn) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  // With only speakers on the machine, the microphone source's NoValidDeviceError reaches the
  // caller unchanged, and TearDown's counters show that nothing made before the failure was left
  // behind.
  EXPECT_THROW(pipeline = buildMicrophone(outputDir, 2.0), NoValidDeviceError);
}

TEST_F(Builder, ARecordingFormatThatIsNoWavIsRefusedByTheSink) {
  coreaudio_sim::addDevice(test_support::microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  // Only the media type changes; the sink's error message is matched by a substring, because the
  // full message may carry more text.
  recordingFormat.mediaType = MediaType::pcm;
  try {
    pipeline = buildMicrophone(outputDir, 2.0);
    FAIL() << "built a pipeline";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("requires mediaType=wav"), std::string::npos) << e.what();
  }
}

}  // namespace

TEST_F(Builder, ToneArgumentsAreCheckedInOrderBeforeAnythingIsMade) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  // A value-initialised format, passed where the builder expects one.
  MediaTypeDescription unread{};
  // The lambda forwards each frequency, amplitude and duration triple from
  // expectToneArgumentErrors to the tone builder.
  expectToneArgumentErrors([&](double frequency, double amplitude, double seconds) {
    pipeline = MediaPipelineBuilder::buildTonePlaybackPipeline(frequency, amplitude, seconds, unread, condition, mutex,
                                                               globals);
  });
}

// The tone plays at the default output's rate and its end finishes the pipeline with status 0.
TEST_F(Builder, TonePipelinePlaysOnTheDefaultOutputAndFinishes) {
  coreaudio_sim::addDevice(test_support::speakers("spk", 44100.0));
  coreaudio_sim::setDefaultOutput("spk");
  coreaudio_sim::flushNotifications();
  MediaTypeDescription unread{};
  test_support::LogCapture logs;
  // A 0.1 s tone at the speakers' 44100 Hz is 4410 samples, the count checked below.
  pipeline = MediaPipelineBuilder::buildTonePlaybackPipeline(440.0, 0.25, 0.1, unread, condition, mutex, globals);
  expectLinesInOrder(logs,
                     {"Building tone playback pipeline.", "Frequency: 440 Hz, Amplitude: 0.25, Duration: 0.1 seconds.",
                      "Retrieved system sample rate: 44100 Hz", "Tone playback pipeline setup complete."});
  pipeline->start();
  // The generator pushes on a thread of its own and its first packet starts the unit: cycle until
  // the end has played (4410 samples take nine cycles of 512 frames, the tenth finds the end).
  const AudioObjectID speakers = coreaudio_sim::deviceId("spk");
  {
    // The shared mutex is released around each step so the pipeline can take it while it signals,
    // and held for the wait; at most 2000 rounds of a step plus a wait of up to 5 ms bound the
    // loop.
    std::unique_lock lock(*mutex);
    for (int i = 0; i < 2000 && !pipeline->hasFinished(); ++i) {
      lock.unlock();
      coreaudio_sim::step(speakers, 1);
      lock.lock();
      // The predicate is checked under the lock, so an end signalled between the step and the wait
      // is still seen.
      condition->wait_for(lock, std::chrono::milliseconds(5), [&] { return pipeline->hasFinished(); });
    }
    ASSERT_TRUE(pipeline->hasFinished());
  }
  // A tone that plays to its end leaves status Success.
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), MediaFilterError::Success);
  pipeline->stop();
  const std::vector<float> played = coreaudio_sim::takePlayedAudio("spk");
  ASSERT_GE(played.size(), 4410u);
  float peak = 0;
  // The peak of the first 4410 samples must equal the amplitude: at 44100/440, about 100.2 samples
  // per period, sample 25 falls at phase 2π·440·25/44100 ≈ 1.567 rad, where sine is about 0.99998.
  for (size_t i = 0; i < 4410; ++i) peak = std::max(peak, std::fabs(played[i]));
  EXPECT_NEAR(peak, 0.25f, 1e-3f);
}

// The captured format and latency come back with a pipeline that counts the tap's frames.
TEST_F(Builder, SilencePipelineCountsTheTapsFrames) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  coreaudio_sim::setOtherAppAudio(test_support::sine(kToneHz, 0.5));
  coreaudio_sim::flushNotifications();
  // The result starts as {5, 5}; the builder must replace the pointer with a new object instead of
  // writing into this one, which earlier keeps alive for the comparison.
  std::shared_ptr<FrameAnalysisResult> result = std::make_shared<FrameAnalysisResult>(FrameAnalysisResult{5, 5});
  const std::shared_ptr<FrameAnalysisResult> earlier = result;
  AudioDescription captured{};
  // Set to -1 so that the positive latency expected after the build can only come from the
  // builder.
  double latency = -1;
  test_support::LogCapture logs;
  pipeline =
      MediaPipelineBuilder::buildSilenceVerificationPipeline(result, condition, mutex, globals, captured, latency);
  ASSERT_NE(result, earlier);
  EXPECT_EQ(captured.sampleRate, 48000);
  EXPECT_EQ(captured.channels, 2);
  EXPECT_EQ(captured.bitsPerSample, 32);
  EXPECT_EQ(captured.sampleFormat, 0);
  EXPECT_GT(latency, 0.0);
  EXPECT_TRUE(logs.contains(el::Level::Info,
                            "Configured audio source with sample rate: 48000, channels: 2, bits per sample: 32"));
  const auto made = test_support::aggregates();
  ASSERT_EQ(made.size(), 1u);
  pipeline->start();
  // Ten cycles of 512 stereo frames: 1024 samples each, two frames of 480 per packet (frames never
  // span two packets).
  coreaudio_sim::step(made[0].id, 10);
  pipeline->stop();
  // Ten packets of 1024 samples each give two whole 480-sample frames; the 64 samples left in each
  // packet are not carried over, so 10 × 2 = 20.
  EXPECT_EQ(result->totalFrames, 20u);
  // The tap carries a half-amplitude sine, so at least one frame must count as not silent.
  EXPECT_LT(result->silentFrames, result->totalFrames);
}
