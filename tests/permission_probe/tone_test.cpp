// The test tone: the generator's packets and its oscillator, and the player on the simulated
// machine's default output unit: what it plays, its one completion report, its teardown and the
// platform failures it passes on.
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_devices.h"
#include "../support/source_test_doubles.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "media_pipeline/audio_tone_generator_source.h"
#include "media_pipeline/simple_audio_tone_playback_sink_au.h"

using namespace norva_meetings;
using namespace std::chrono_literals;
using test_support::FinishRecorder;
using test_support::HoldingSink;
using test_support::LogCapture;

namespace {

std::vector<float> floatsOf(const test_support::ReceivedPacket& packet) {
  std::vector<float> out(packet.bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), packet.bytes.data(), out.size() * sizeof(float));
  return out;
}

std::shared_ptr<MediaPacketSample> packetOf(std::vector<float>& samples) {
  return std::make_shared<MediaPacketSample>(
      MediaPacketSample{0, reinterpret_cast<uint8_t*>(samples.data()), samples.size() * sizeof(float)});
}

std::shared_ptr<MediaPacketSample> endOfStream() { return std::make_shared<MediaPacketSample>(); }

class ToneGenerator : public ::testing::Test {
 protected:
  // Runs a whole tone into the holding sink and returns what it received.
  std::vector<test_support::ReceivedPacket> generate(float seconds, float rate = 48000.0f, float frequency = 1000.0f) {
    auto sink = std::make_shared<HoldingSink>();
    AudioToneGeneratorSource source(sink, globals, frequency, 0.5f, rate, seconds);
    source.setFilterFinishStatusCallback(finishes.callback());
    source.start();
    // The generator ends by itself with the end-of-stream packet; a stop before it would cut the tone.
    for (int i = 0; i < 10000; ++i) {
      const auto packets = sink->packets();
      if (!packets.empty() && packets.back().bytes.empty()) break;
      std::this_thread::sleep_for(1ms);
    }
    source.stop();
    return sink->packets();
  }

  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  FinishRecorder finishes;
};

}  // namespace

TEST_F(ToneGenerator, PushesAtMostOneSecondToAPacketThenTheEnd) {
  struct Case {
    float seconds;
    std::vector<size_t> bytes;  // the last one is the end-of-stream packet
  } cases[] = {
      {0.5f, {96000, 0}},
      {2.5f, {192000, 192000, 96000, 0}},
      {1.0f, {192000, 0}},
      // Less than one sample: the end alone.
      {0.00001f, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::vector<size_t> sizes;
    for (const auto& packet : generate(c.seconds)) sizes.push_back(packet.bytes.size());
    EXPECT_EQ(sizes, c.bytes);
  }
  // The tone's end is the player's to report.
  EXPECT_TRUE(finishes.statuses().empty());
}

TEST_F(ToneGenerator, SamplesAreTheAmplitudeTimesASineAndATuneGoesOnWhereTheLastEnded) {
  // A sine obeys x[n+1] + x[n-1] = 2·cos(step)·x[n] at every sample, also across the join of two
  // tones when the second one starts at the phase where the first stopped.
  const double step = 1000.0 * 6.283185307179586 / 48000.0;
  std::vector<float> joined;
  for (int tone = 0; tone < 2; ++tone) {
    const auto packets = generate(0.01f);
    ASSERT_EQ(packets.size(), 2u);
    const std::vector<float> samples = floatsOf(packets[0]);
    ASSERT_EQ(samples.size(), 480u);
    joined.insert(joined.end(), samples.begin(), samples.end());
  }
  float peak = 0;
  for (size_t n = 1; n + 1 < joined.size(); ++n) {
    EXPECT_NEAR(joined[n + 1] + joined[n - 1], 2 * std::cos(step) * joined[n], 2e-4) << "at sample " << n;
    peak = std::max(peak, std::fabs(joined[n]));
  }
  // Sampled every step, the crest is missed by at most half a step, wherever the phase started.
  EXPECT_NEAR(peak, 0.5, 0.5 * (1 - std::cos(step / 2)) + 1e-5);
}

TEST_F(ToneGenerator, AFailingPushIsReportedAsStatusTwoWithoutTheEnd) {
  auto sink = std::make_shared<HoldingSink>();
  sink->throwOnPush([] { throw std::runtime_error("sink refused"); });
  LogCapture logs;
  AudioToneGeneratorSource source(sink, globals, 440.0f, 0.1f, 48000.0f, 2.0f);
  source.setFilterFinishStatusCallback(finishes.callback());
  source.start();
  ASSERT_TRUE(finishes.waitFor(1));
  source.stop();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{2});
  EXPECT_EQ(sink->packetCount(), 0u);
  EXPECT_TRUE(logs.contains(el::Level::Error, "AudioToneGeneratorSource: sink refused"));
}

TEST_F(ToneGenerator, AStopEndsTheToneEarlyAndStillSendsTheEnd) {
  auto sink = std::make_shared<HoldingSink>();
  sink->hold();
  AudioToneGeneratorSource source(sink, globals, 440.0f, 0.1f, 48000.0f, 10.0f);
  source.start();
  ASSERT_TRUE(sink->waitUntilHeld());
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    source.stop();
  });
  // The stop clears the generator's flag first thing, then waits for the held push.
  while (!stopping) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  sink->release();
  stopper.join();
  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes.size(), 192000u);
  EXPECT_TRUE(packets[1].bytes.empty());
}

namespace {

// Stereo speakers "spk" at 48 kHz as the default output, cycles run by the test.
class TonePlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::addDevice(test_support::speakers("spk"));
    coreaudio_sim::setDefaultOutput("spk");
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::flushNotifications();
    baseline = coreaudio_sim::counters();
    speakers = coreaudio_sim::deviceId("spk");
  }
  void TearDown() override {
    EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  }

  // A configured sink reporting into `finishes`.
  std::shared_ptr<SimpleAudioTonePlaybackSinkAU> makeSink() {
    auto sink = std::make_shared<SimpleAudioTonePlaybackSinkAU>();
    sink->config();
    sink->setFilterFinishStatusCallback(finishes.callback());
    return sink;
  }

  static std::vector<float> ramp(size_t count, float from) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = from + static_cast<float>(i) * 1e-4f;
    return out;
  }

  coreaudio_sim::Counters baseline;
  AudioObjectID speakers = 0;
  FinishRecorder finishes;
};

}  // namespace

TEST_F(TonePlayer, PlaysThePacketsWholeAndInOrderThenReportsTheEndOnce) {
  auto sink = makeSink();
  sink->start();
  std::vector<float> first = ramp(700, 0.1f);
  std::vector<float> second = ramp(300, -0.2f);
  sink->push(0, packetOf(first));
  sink->push(0, packetOf(second));
  sink->push(0, endOfStream());
  // Two cycles of 512 frames play the 1000 samples; the third finds the queue empty after the end.
  ASSERT_EQ(coreaudio_sim::step(speakers, 2), 2);
  EXPECT_TRUE(finishes.statuses().empty());
  ASSERT_EQ(coreaudio_sim::step(speakers, 1), 1);
  ASSERT_TRUE(finishes.waitFor(1));
  coreaudio_sim::step(speakers, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finishes.statuses(), std::vector<int>{0});

  const std::vector<float> played = coreaudio_sim::takePlayedAudio("spk");
  ASSERT_GE(played.size(), 1536u);
  std::vector<float> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(played[i], expected[i]) << "at " << i;
  for (size_t i = expected.size(); i < 1536; ++i) ASSERT_EQ(played[i], 0.0f) << "at " << i;

  // Once the end has played, later packets are dropped without a word.
  LogCapture logs;
  sink->push(0, packetOf(first));
  EXPECT_FALSE(logs.contains(el::Level::Info, "packet received"));
  sink->stop();
}

TEST_F(TonePlayer, NothingQueuedButTheEndCompletesAtTheFirstRenderAfterIt) {
  auto sink = makeSink();
  sink->start();
  // Before the end the unit is not even running.
  EXPECT_EQ(coreaudio_sim::step(speakers, 1), 0);
  sink->push(0, endOfStream());
  ASSERT_EQ(coreaudio_sim::step(speakers, 1), 1);
  ASSERT_TRUE(finishes.waitFor(1));
  EXPECT_EQ(finishes.statuses(), std::vector<int>{0});
  sink->stop();
}

TEST_F(TonePlayer, AnUnderRunBeforeTheEndPlaysNothing) {
  auto sink = makeSink();
  sink->start();
  std::vector<float> samples = ramp(100, 0.3f);
  sink->push(0, packetOf(samples));
  coreaudio_sim::step(speakers, 3);
  const std::vector<float> played = coreaudio_sim::takePlayedAudio("spk");
  // The first cycle plays the packet; the two after it are under-runs, which play nothing.
  EXPECT_EQ(played.size(), 512u);
  EXPECT_TRUE(finishes.statuses().empty());
  sink->stop();
}

TEST_F(TonePlayer, PacketsBeforeStartAreDroppedSilently) {
  auto sink = makeSink();
  std::vector<float> samples = ramp(100, 0.3f);
  LogCapture logs;
  sink->push(0, packetOf(samples));
  sink->push(0, endOfStream());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
}

TEST_F(TonePlayer, StopDisposesTheUnitAfterTheEndAndOnlyOnce) {
  auto sink = makeSink();
  sink->start();
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units + 1);
  sink->push(0, endOfStream());
  coreaudio_sim::step(speakers, 1);
  ASSERT_TRUE(finishes.waitFor(1));
  LogCapture logs;
  sink->stop();
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  EXPECT_EQ(logs.count(el::Level::Info, "Audio Unit stopped and disposed!"), 1u);
  sink->stop();
  EXPECT_EQ(logs.count(el::Level::Info, "Stopping Audio Unit"), 1u);
}

TEST_F(TonePlayer, StopsWhileRenderCallsRun) {
  // Real time with short cycles: the stop meets render calls under way.
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::RealTime);
  coreaudio_sim::setBufferFrames("spk", 16);
  for (int round = 0; round < 20; ++round) {
    auto sink = makeSink();
    sink->start();
    std::vector<float> samples = ramp(48000, 0.0f);
    sink->push(0, packetOf(samples));
    const uint64_t cycles = coreaudio_sim::cycleCount(speakers);
    while (coreaudio_sim::cycleCount(speakers) < cycles + 3) std::this_thread::sleep_for(1ms);
    sink->stop();
    EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  }
}

TEST_F(TonePlayer, TheCompletionReportKeepsTheSinkAliveWhenItsOwnerLetsGo) {
  LogCapture logs;
  auto sink = makeSink();
  std::mutex gate;
  std::unique_lock held(gate);
  // The report waits inside the callback until the test has dropped its reference.
  finishes.onStatus([&](int) { std::lock_guard wait(gate); });
  sink->start();
  sink->push(0, endOfStream());
  coreaudio_sim::step(speakers, 1);
  sink.reset();
  held.unlock();
  ASSERT_TRUE(finishes.waitFor(1));
  // The last owner was the report's thread: the sink went there, taking its unit with it.
  for (int i = 0; i < 10000 && coreaudio_sim::counters().units != baseline.units; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  // The report's thread logs its last line after that; a line of ours waits for the logger it holds,
  // so the process's exit cannot tear the logger down under it.
  const std::string last = "All allocated buffers have been cleaned up.";
  for (int i = 0; i < 10000 && logs.count(el::Level::Info, last) == 0; ++i) std::this_thread::sleep_for(1ms);
  LOG(INFO) << "the report's thread has logged its last line";
}

TEST_F(TonePlayer, PlaysAtTheDefaultOutputsRateOr44100WhenItCannotBeRead) {
  coreaudio_sim::addDevice(test_support::speakers("fast", 96000.0));
  struct Case {
    const char* defaultOutput;
    bool failRateRead;
    int rate;
    el::Level level;
    const char* line;
  } cases[] = {
      {"fast", false, 96000, el::Level::Info, "Retrieved system sample rate: 96000 Hz"},
      {"fast", true, 44100, el::Level::Error,
       "Failed to get sample rate for the default device. Using default sample rate."},
      {"", false, 44100, el::Level::Error, "Failed to get default output device. Using default sample rate."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    coreaudio_sim::setDefaultOutput(c.defaultOutput);
    if (c.failRateRead)
      coreaudio_sim::failCall({"AudioObjectGetPropertyData", -50, 1, 0, kAudioDevicePropertyNominalSampleRate});
    LogCapture logs;
    SimpleAudioTonePlaybackSinkAU sink;
    EXPECT_EQ(sink.config(), c.rate);
    EXPECT_TRUE(logs.contains(c.level, c.line));
    coreaudio_sim::clearFailures();
  }
}

TEST_F(TonePlayer, AFailingPlatformCallIsPassedOnWithItsTextAndTheUnitStillGoes) {
  struct Case {
    coreaudio_sim::FailureRule rule;
    const char* during;  // "start", "push" or "stop"
    const char* message;
  } cases[] = {
      {{"AudioUnitSetProperty", -50, 1, 0, kAudioUnitProperty_StreamFormat},
       "start",
       "Failed to set audio format OSStatus failed: 0xffffffce, -50"},
      {{"AudioUnitSetProperty", -50, 1, 0, kAudioUnitProperty_SetRenderCallback},
       "start",
       "Failed to set render callback OSStatus failed: 0xffffffce, -50"},
      {{"AudioUnitInitialize", -10875}, "start", "Failed to initialize Audio Unit OSStatus failed: 0xffffd585, -10875"},
      {{"AudioOutputUnitStart", -10851}, "push", "Failed to start Audio Unit OSStatus failed: 0xffffd59d, -10851"},
      {{"AudioOutputUnitStop", -50}, "stop", "Failed to stop Audio Unit OSStatus failed: 0xffffffce, -50"},
      {{"AudioUnitUninitialize", -50}, "stop", "Failed to uninitialize Audio Unit OSStatus failed: 0xffffffce, -50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto sink = makeSink();
    coreaudio_sim::failCall(c.rule);
    std::string thrown;
    try {
      sink->start();
      sink->push(0, endOfStream());
      coreaudio_sim::step(speakers, 1);
      sink->stop();
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.message);
    coreaudio_sim::clearFailures();
    // Whatever failed, a stop takes the unit down; one that already failed is not repeated.
    EXPECT_NO_THROW(sink->stop());
    EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  }
  // A destructor lets no failure out.
  auto sink = makeSink();
  sink->start();
  coreaudio_sim::failCall({"AudioOutputUnitStop", -50});
  LogCapture logs;
  EXPECT_NO_THROW(sink.reset());
  EXPECT_TRUE(logs.contains(el::Level::Error, "stopping at destruction failed: Failed to stop Audio Unit"));
  coreaudio_sim::clearFailures();
}
