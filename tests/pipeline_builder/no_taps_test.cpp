// MediaPipelineBuilder built without the process-tap source: the system-audio recording is a chunk
// sink alone, which runs until it is stopped and writes no chunk.
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "../support/sim_devices.h"
#include "../support/temp_dir.h"
#include "ReporterSentry.h"
#include "builder_expectations.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "string_utils.h"

// easylogging++ needs this macro once in each program; this binary is separate from the one with
// the tap source.
INITIALIZE_EASYLOGGINGPP

using namespace norva_meetings;
namespace fs = std::filesystem;

namespace {

const test_support::QuietLogs quietLogs;

// Unlike Builder, the fixture only resets the machine at both ends and compares no counters there;
// the tests compare what they need themselves.
class BuilderWithoutTaps : public ::testing::Test {
 protected:
  void SetUp() override { coreaudio_sim::reset(coreaudio_sim::Machine::Empty); }
  void TearDown() override { coreaudio_sim::reset(coreaudio_sim::Machine::Empty); }

  test_support::TempDir output;
  // A non-const member, so it can be passed straight to builders that take the folder as an
  // lvalue.
  std::wstring dir = stringToWstring(output.path().string());
  MediaTypeDescription format{MediaType::wav, {16000, 1, 16, 1, 0, 0}};
  std::shared_ptr<std::condition_variable> condition = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
};

TEST_F(BuilderWithoutTaps, SystemAudioPipelineIsTheSinkAloneAndRecordsNothing) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  // Counted before the build, so the last check can show that no tap was made.
  const coreaudio_sim::Counters before = coreaudio_sim::counters();
  test_support::LogCapture logs;

  auto pipeline =
      MediaPipelineBuilder::buildSystemAudioRecording(dir, format, 2.0, condition, mutex, globals, [](float) {});
  ASSERT_NE(pipeline, nullptr);
  // The expected lines are the sink and resampler lines followed by four lines of the sink and
  // pipeline, with no source lines between them.
  std::vector<std::string> expected =
      sinkAndResamplerLines("Starting system audio recording pipeline setup.", output.path().string(), "2");
  expected.insert(expected.end(),
                  {"Configured ChunkedWavFileSink with output format.", "Created MediaPipeline.",
                   "Added ChunkedWavFileSink to the pipeline.", "System audio recording pipeline setup complete."});
  expectLinesInOrder(logs, expected);
  // Neither the tap source's name nor a source configuration line may appear anywhere in the log,
  // not only in the expected sequence.
  EXPECT_FALSE(logs.contains(el::Level::Info, "SystemAudioSourceCoreTaps"));
  EXPECT_FALSE(logs.contains(el::Level::Info, "Source audio configuration:"));
  EXPECT_TRUE(test_support::aggregates().empty());

  pipeline->start();
  // Nothing in a sink-only pipeline ends on its own, so it has not finished after start.
  EXPECT_FALSE(pipeline->hasFinished());
  pipeline->stop();
  EXPECT_EQ(pipeline->getPipelineFinishStatus(), MediaFilterError::Success);
  // The pipeline is released before the folder is checked, so a chunk written when the sink is
  // destroyed would also be caught.
  pipeline.reset();
  EXPECT_TRUE(fs::is_empty(output.path()));
  EXPECT_EQ(coreaudio_sim::counters().taps, before.taps);
}

// The microphone recording is the same as with the tap source.
TEST_F(BuilderWithoutTaps, MicrophonePipelineIsWhole) {
  coreaudio_sim::addDevice(test_support::microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  coreaudio_sim::flushNotifications();
  test_support::LogCapture logs;
  auto pipeline =
      MediaPipelineBuilder::buildMicrophoneRecording(dir, format, 2.0, "", condition, mutex, globals, [](float) {}, {});
  // The same build lines as in the tap build, here with the default microphone's one channel.
  expectLinesInOrder(logs, microphoneBuildLines(output.path().string(), "2", "48000", "1", "32"));
}

// The permission check's pipelines: the tone's checks and first lines, then nothing; the capture's
// builder touches nothing at all.
TEST_F(BuilderWithoutTaps, PermissionCheckPipelinesAreAbsent) {
  coreaudio_sim::addDevice(test_support::speakers("spk"));
  coreaudio_sim::setDefaultOutput("spk");
  const coreaudio_sim::Counters before = coreaudio_sim::counters();
  MediaTypeDescription unread{};
  // The tone builder still checks its arguments before it gives up, so the shared expectations
  // hold here too.
  expectToneArgumentErrors([&](double frequency, double amplitude, double seconds) {
    MediaPipelineBuilder::buildTonePlaybackPipeline(frequency, amplitude, seconds, unread, condition, mutex, globals);
  });
  test_support::LogCapture logs;
  // Valid arguments yield no pipeline, and the capture shows that only the first two log lines are
  // written.
  EXPECT_EQ(MediaPipelineBuilder::buildTonePlaybackPipeline(22000.0, 0.01, 0.5, unread, condition, mutex, globals),
            nullptr);
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) lines.push_back(line.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Building tone playback pipeline.",
                                             "Frequency: 22000 Hz, Amplitude: 0.01, Duration: 0.5 seconds."}));

  std::shared_ptr<FrameAnalysisResult> result;
  // Sentinel values; after the call they are unchanged, so the builder writes none of its output
  // arguments.
  AudioDescription captured{1, 2, 3, 4, 5, 6};
  double latency = 7;
  EXPECT_EQ(
      MediaPipelineBuilder::buildSilenceVerificationPipeline(result, condition, mutex, globals, captured, latency),
      nullptr);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(captured.sampleRate, 1);
  EXPECT_EQ(latency, 7);
  // Neither builder made a unit or a tap on the simulated machine.
  EXPECT_EQ(coreaudio_sim::counters().units, before.units);
  EXPECT_EQ(coreaudio_sim::counters().taps, before.taps);
}

}  // namespace
