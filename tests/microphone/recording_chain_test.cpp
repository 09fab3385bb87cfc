// The microphone source in the recording chain on the simulated machine: source, discontinuity
// filter, resampler to 16 kHz mono 16-bit, chunked WAV sink.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>

#include "../support/busy_threads.h"
#include "../support/temp_dir.h"
#include "../support/wav_chunks.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"
#include "mic_test_support.h"
#include "presentation_time.h"

using namespace norva_meetings;
using mic_test::microphone;
namespace fs = std::filesystem;

namespace {

constexpr double kToneHz = 1000.0;

using test_support::WavChunk;

class RecordingChain : public mic_test::MicrophoneTest {
 protected:
  void SetUp() override {
    MicrophoneTest::SetUp();
    tempDir = std::make_unique<test_support::TempDir>();
    dir = tempDir->path();
  }
  void TearDown() override {
    if (pipeline) pipeline->stop();
    pipeline.reset();
    MicrophoneTest::TearDown();
    tempDir.reset();
  }

  // Builds source -> discontinuity filter -> resampler -> chunked sink as the recording builder does.
  void build(const std::string& uid, double chunkSeconds = 1.0) {
    coreaudio_sim::flushNotifications();
    source = std::make_shared<MicrophoneAudioSource>(
        nullptr, globals,
        [this](float level) {
          std::lock_guard lock(levelMutex);
          levels.push_back(level);
        },
        MicrophoneAudioSource::DeviceCallback{});
    const AudioDescription in = source->config(uid);
    const AudioDescription out{16000, 1, 16, 1, 2, 32000};
    auto chunks =
        std::make_shared<ChunkedWavFileSinkMac>(dir.string(), chunkSeconds, app_defs::RecordingSource::Microphone);
    chunks->config({MediaType::wav, out});
    auto resampler = std::make_shared<ResamplerTransform>(chunks);
    resampler->config({MediaType::pcm, in}, {MediaType::pcm, out});
    auto discontinuity = std::make_shared<DiscontinuityMediaFilter>(in, resampler);
    source->setSink(discontinuity);
    pipeline = std::make_shared<MediaPipeline>(cv, mutex);
    pipeline->addFilter(source);
    pipeline->addFilter(discontinuity);
    pipeline->addFilter(resampler);
    pipeline->addFilter(chunks);
    pipeline->start();
  }

  // Runs `seconds` of device cycles.
  void record(const std::string& uid, double seconds) {
    const AudioObjectID id = coreaudio_sim::deviceId(uid);
    const int cycles = int(std::ceil(seconds * 48000 / 512));
    for (int i = 0; i < cycles; i += 16) coreaudio_sim::step(id, std::min(16, cycles - i));
  }

  int waitForStatus() {
    std::unique_lock lock(*mutex);
    cv->wait_for(lock, std::chrono::seconds(5), [&] { return pipeline->hasFinished(); });
    return pipeline->hasFinished() ? int(pipeline->getPipelineFinishStatus()) : -1;
  }

  std::vector<WavChunk> finishedChunks() const { return test_support::finishedWavChunks(dir, "-mic.wav"); }

  // Every chunk is 16 kHz mono 16-bit, holds the tone at its own speed, and starts where the last ended.
  void expectCleanChunks(const std::vector<WavChunk>& chunks) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      const WavChunk& c = chunks[i];
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(c.rate, 16000);
      EXPECT_EQ(c.channels, 1);
      EXPECT_EQ(c.bits, 16);
      ASSERT_GT(c.samples.size(), 1600u);
      EXPECT_NEAR(test_support::toneFrequency(c.samples, 16000), kToneHz, kToneHz * 0.02);
      EXPECT_NEAR(c.end - c.start, double(c.samples.size()) / 16000, 0.001);
      // Packets are never split: every chunk but the last holds at least the chunk length.
      if (i + 1 < chunks.size()) {
        EXPECT_GE(c.end - c.start, 1.0 - 0.001);
      }
      if (i > 0) {
        EXPECT_NEAR(c.start, chunks[i - 1].end, 1e-6);
      }
    }
  }

  std::unique_ptr<test_support::TempDir> tempDir;
  fs::path dir;
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<MicrophoneAudioSource> source;
  std::shared_ptr<MediaPipeline> pipeline;
  std::mutex levelMutex;
  std::vector<float> levels;
};

TEST_F(RecordingChain, StereoFloatMicrophoneGivesJoinedSixteenKilohertzChunks) {
  auto spec = microphone("mic", 2);
  spec.signal.frequency = kToneHz;
  coreaudio_sim::addDevice(spec);
  coreaudio_sim::setDefaultInput("mic");
  build("");
  record("mic", 1.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(110));  // the meter reports at most every 100 ms
  record("mic", 2.0);
  pipeline->stop();

  const auto chunks = finishedChunks();
  ASSERT_GE(chunks.size(), 3u);
  expectCleanChunks(chunks);
  {
    std::lock_guard lock(levelMutex);
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels.back(), -9.03f, 0.3f);
  }
  EXPECT_FALSE(pipeline->hasFinished());
}

// The longest run of samples near silence, the first `skip` samples (filter start-up) aside.
size_t longestQuietRun(const std::vector<int16_t>& s, size_t skip) {
  size_t longest = 0, run = 0;
  for (size_t i = skip; i < s.size(); ++i) {
    run = std::abs(s[i]) <= 64 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// No silence was put in anywhere (the first chunk's filter start-up aside) and the chunks hold
// exactly the audio of `cycles` device buffers of 512 frames at 48 kHz.
void expectNoSilenceInserted(const std::vector<WavChunk>& chunks, int cycles) {
  size_t samples = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(longestQuietRun(chunks[i].samples, i == 0 ? 64 : 0), 2u) << "chunk " << i;
    samples += chunks[i].samples.size();
  }
  EXPECT_NEAR(double(samples) / 16000, cycles * 512 / 48000.0, 0.01);
}

// Time stamps come from the device clock, so when the I/O thread runs (stepped late at first, then
// in uneven bursts, among busy threads) never reaches the discontinuity filter as a gap or an
// overlap: 12 s of continuous tone stay continuous.
TEST_F(RecordingChain, ContinuousToneUnderLoadStaysContinuous) {
  auto spec = microphone("mic", 1);
  spec.signal.frequency = kToneHz;
  spec.signal.amplitude = 0.5;
  coreaudio_sim::addDevice(spec);
  mic_test::LogCapture logs;
  build("mic", 5.0);
  const AudioObjectID id = coreaudio_sim::deviceId("mic");
  const int cycles = 12 * 48000 / 512 + 1;  // 12.0 s of audio
  {
    test_support::BusyThreads load;
    int done = 0;
    for (; done < 5; ++done) {  // slower than the device plays
      coreaudio_sim::step(id, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (unsigned burst = 7; done < cycles; burst = burst * 13 % 31 + 1) {
      const int n = std::min<int>(static_cast<int>(burst), cycles - done);
      ASSERT_EQ(coreaudio_sim::step(id, n), n);
      done += n;
    }
  }
  pipeline->stop();

  EXPECT_EQ(logs.count(el::Level::Error, "Discontinuity detected"), 0u);
  const auto chunks = finishedChunks();
  ASSERT_EQ(chunks.size(), 3u);
  expectCleanChunks(chunks);
  expectNoSilenceInserted(chunks, cycles);
}

// The real clocks, except that the thread making the `at`-th wall-clock read is held up just before
// it, as if preempted there: from then on both clocks read `delayNanos` later.
class PreemptedBeforeAWallRead : public presentation_time::ClockReads {
 public:
  PreemptedBeforeAWallRead(uint64_t at, uint64_t delayNanos) : at_(at), delayNanos_(delayNanos) {}
  uint64_t hostTime() override { return ClockReads::hostTime() + AudioConvertNanosToHostTime(lateNanos_.load()); }
  uint64_t wallNanos() override {
    if (wallReads_.fetch_add(1) + 1 == at_) lateNanos_ += delayNanos_;
    return ClockReads::wallNanos() + lateNanos_.load();
  }
  bool happened() const { return wallReads_.load() >= at_; }

 private:
  const uint64_t at_, delayNanos_;
  std::atomic<uint64_t> wallReads_{0}, lateNanos_{0};
};

// One buffer stamped across a 5 ms preemption reaches the discontinuity filter like any other: no
// silence is inserted and no later packet is moved.
TEST_F(RecordingChain, AStampTakenAcrossAPreemptionLeavesTheStreamContinuous) {
  auto spec = microphone("mic", 1);
  spec.signal.frequency = kToneHz;
  spec.signal.amplitude = 0.5;
  coreaudio_sim::addDevice(spec);
  mic_test::LogCapture logs;
  PreemptedBeforeAWallRead clocks(91, 5000000);  // a buffer well into the first second
  presentation_time::setClockReads(&clocks);
  struct Restore {
    ~Restore() { presentation_time::setClockReads(nullptr); }
  } restore;
  build("mic");
  const int cycles = 7 * 48000 / 2 / 512;  // 3.5 s of audio
  ASSERT_EQ(coreaudio_sim::step(coreaudio_sim::deviceId("mic"), cycles), cycles);
  pipeline->stop();

  ASSERT_TRUE(clocks.happened());
  EXPECT_EQ(logs.count(el::Level::Error, "Discontinuity detected"), 0u);
  const auto chunks = finishedChunks();
  ASSERT_GE(chunks.size(), 2u);
  expectCleanChunks(chunks);
  expectNoSilenceInserted(chunks, cycles);
}

struct SwitchCase {
  const char* name;
  bool explicitDevice;
  std::function<void()> event;
};

class DeviceSwitchInChain : public RecordingChain, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DeviceSwitchInChain, ReportsOneSwitchAndKeepsEveryChunkClean) {
  const SwitchCase& c = GetParam();
  auto headset = microphone("headset", 1);
  headset.signal.frequency = kToneHz;
  auto other = microphone("builtin", 1);
  other.signal.frequency = 3 * kToneHz;
  coreaudio_sim::addDevice(headset);
  coreaudio_sim::addDevice(other);
  coreaudio_sim::setDefaultInput("headset");
  mic_test::LogCapture logs;
  build(c.explicitDevice ? "headset" : "");
  record("headset", 2.2);

  coreaudio_sim::pauseNotifications(true);
  c.event();
  // Buffers that still arrive before the listeners run.
  if (coreaudio_sim::deviceId("headset") != 0) record("headset", 0.3);
  coreaudio_sim::pauseNotifications(false);
  EXPECT_EQ(waitForStatus(), PotentialDeviceContextSwitch);
  settle();
  pipeline->stop();

  EXPECT_EQ(logs.count(el::Level::Error, "Media pipeline received an error from an underlying filter: "), 1u);
  const auto chunks = finishedChunks();
  ASSERT_GE(chunks.size(), 2u);
  expectCleanChunks(chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSwitchInChain,
    ::testing::Values(SwitchCase{"ChosenDeviceUnplugged", true, [] { coreaudio_sim::removeDevice("headset"); }},
                      SwitchCase{"DefaultInputChanged", false, [] { coreaudio_sim::setDefaultInput("builtin"); }},
                      // What a headset does when another program opens its microphone.
                      SwitchCase{"RateDroppedUnderRunningUnit", true,
                                 [] { coreaudio_sim::setNominalRate("headset", 24000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingChain, PipelineStatusCountsOnceForManyRestarts) {
  coreaudio_sim::addDevice(microphone("headset", 1));
  coreaudio_sim::setDefaultInput("headset");
  mic_test::LogCapture logs;
  build("headset");
  record("headset", 0.2);
  // Rate, format and configuration in one notification: three restarts, one report.
  coreaudio_sim::notify(coreaudio_sim::deviceId("headset"),
                        {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                         {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0},
                         {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0}});
  EXPECT_EQ(waitForStatus(), PotentialDeviceContextSwitch);
  settle();
  EXPECT_EQ(logs.count(el::Level::Error, "Media pipeline received an error from an underlying filter: "), 1u);
}

TEST_F(RecordingChain, NoUsableDevice) {
  coreaudio_sim::DeviceSpec speakers;
  speakers.uid = "speakers";
  speakers.name = "Speakers";
  speakers.output.channels = 2;
  coreaudio_sim::addDevice(speakers);
  try {
    build("");
    FAIL() << "a pipeline was built without a microphone";
  } catch (const NoValidDeviceError& e) {
    EXPECT_STREQ(e.what(), "No valid devices found");
  }
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
}

}  // namespace
