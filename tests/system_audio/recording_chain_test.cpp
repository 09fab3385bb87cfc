// The system-audio source in the recording chain on the simulated machine: source, discontinuity
// filter, resampler to 16 kHz mono 16-bit, chunked WAV sink; the test plays the capture loop's
// part where a status of 50 asks for a new pipeline.
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "../support/wav_chunks.h"
#include "media_pipeline/chunked_wav_file_sink_mac.h"
#include "media_pipeline/discontinuity_media_filter.h"
#include "media_pipeline/file_write_errors.h"
#include "media_pipeline/media_pipeline.h"
#include "media_pipeline/resampler_transform.h"
#include "system_audio_test_support.h"

using namespace norva_meetings;
using namespace system_audio_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Frequency of the sine that the simulated other apps play. expectCleanChunks checks each chunk's
// measured pitch against it within 2 %, so anything from 980 to 1020 Hz passes.
constexpr double kToneHz = 1000.0;
// The resampler's output and the chunk writer's input are both configured from this one 16 kHz
// mono 16-bit value, so the two cannot disagree about the format.
const AudioDescription kOutput{16000, 1, 16, 1, 2, 32000};

// Passes packets on to the chunk writer, except one push that fails as a full disk would.
class FailingOncePassThrough : public IMediaSink {
 public:
  // failingPush counts from one: the push that brings pushes up to it throws and is not forwarded.
  // With 3, the first two packets reach the writer and the third is lost.
  FailingOncePassThrough(std::shared_ptr<IMediaSink> next, int failingPush)
      : next_(std::move(next)), failing_(failingPush) {}
  void start() override {}
  void stop() override {}
  void push(int streamId, const std::shared_ptr<MediaPacketSample>& packet) override {
    // pushes is incremented before the check, so the failing push is counted too; the full-disk
    // test reads exactly 3 after the failure.
    if (++pushes == failing_) throw FileWriteDiskFullError("/chunks/chunk.wav", "write data");
    next_->push(streamId, packet);
  }
  // Discontinuity notices go straight through and are not counted as pushes.
  void notifyDiscontinuity(uint64_t anchor) override { next_->notifyDiscontinuity(anchor); }
  // Atomic because pushes arrive from the capture callback while the test body reads the count.
  std::atomic<int> pushes{0};

 private:
  std::shared_ptr<IMediaSink> next_;
  int failing_;
};

class SystemAudioChain : public SystemAudioTest {
 protected:
  void SetUp() override {
    SystemAudioTest::SetUp();
    // A fresh directory for each test, so chunks() reads back only this test's files.
    output = std::make_unique<test_support::TempDir>();
    // Every test in this fixture hears a sine of amplitude 0.5 unless it changes the signal; the
    // level test derives its expected dB from that amplitude.
    coreaudio_sim::SignalSpec tone;
    tone.kind = coreaudio_sim::SignalSpec::Kind::Sine;
    tone.frequency = kToneHz;
    tone.amplitude = 0.5;
    coreaudio_sim::setOtherAppAudio(tone);
  }
  void TearDown() override {
    // The pipeline stops before the base teardown, and the directory goes last, after nothing
    // writes into it.
    stopPipeline();
    SystemAudioTest::TearDown();
    output.reset();
  }

  // Builds and starts source -> discontinuity filter -> resampler -> chunked sink, as the builder
  // does; failingPush > 0 puts a disk that fails once before the chunk writer.
  void build(int failingPush = 0) {
    // Pending simulated notifications are settled before the new source exists, so none of them is
    // taken as one of its own.
    coreaudio_sim::flushNotifications();
    source = std::make_shared<SystemAudioSourceCoreTaps>(
        nullptr, globals, false,
        [this](float level) {
          // The level callback runs off the test thread, so levels is guarded.
          std::lock_guard lock(levelMutex);
          levels.push_back(level);
        },
        clock);
    source->setHooks(hooks);
    const AudioDescription in = source->config();
    // The newest aggregate is taken as this source's device; record steps it by id.
    aggregate = aggregates().back();
    auto chunks =
        std::make_shared<ChunkedWavFileSinkMac>(output->path().string(), 1.0, app_defs::RecordingSource::SystemAudio);
    chunks->config({MediaType::wav, kOutput});
    std::shared_ptr<IMediaSink> last = chunks;
    // With a failing disk, the resampler feeds the pass-through, and the pass-through feeds the
    // chunk writer.
    if (failingPush > 0) last = disk = std::make_shared<FailingOncePassThrough>(chunks, failingPush);
    auto resampler = std::make_shared<ResamplerTransform>(last);
    resampler->config({MediaType::pcm, in}, {MediaType::pcm, kOutput});
    // The discontinuity filter sits before the resampler, so it is given the source's own format,
    // not kOutput.
    auto discontinuity = std::make_shared<DiscontinuityMediaFilter>(in, resampler);
    source->setSink(discontinuity);
    // The pipeline's finish is waited for on this shared cv and mutex in waitForStatus.
    pipeline = std::make_shared<MediaPipeline>(cv, mutex);
    pipeline->addFilter(source);
    pipeline->addFilter(discontinuity);
    pipeline->addFilter(resampler);
    pipeline->addFilter(chunks);
    // build returns only after something has waited on the test clock once more than before start,
    // so the steps that follow do not race the start.
    const uint64_t waits = clock->waits();
    pipeline->start();
    ASSERT_TRUE(clock->waitForWaits(waits + 1));
  }

  void stopPipeline() {
    // Returns at once when nothing runs, so a test may stop early and TearDown can still call it.
    if (!pipeline) return;
    pipeline->stop();
    pipeline.reset();
    releaseSource(source);
  }

  // Runs `seconds` of the aggregate device's cycles.
  void record(double seconds) {
    // Cycles of 512 frames at 48 kHz, rounded up. For example, 1.5 s gives 72000 / 512 = 140.625,
    // so 141 cycles, stepped as eight batches of 16 and one of 13.
    const int cycles = int(std::ceil(seconds * 48000 / 512));
    for (int i = 0; i < cycles; i += 16) coreaudio_sim::step(aggregate.id, std::min(16, cycles - i));
  }

  int waitForStatus() {
    std::unique_lock lock(*mutex);
    // Waits at most 10 s; -1 stands for no finish, which no expected status equals.
    cv->wait_for(lock, 10s, [&] { return pipeline->hasFinished(); });
    return pipeline->hasFinished() ? int(pipeline->getPipelineFinishStatus()) : -1;
  }

  std::vector<test_support::WavChunk> chunks() const {
    return test_support::finishedWavChunks(output->path(), "-system.wav");
  }

  // Every chunk is a whole 16 kHz mono 16-bit WAV of at least the chunk length (but the last) and
  // starts where the one before ended; with a tone, it holds the tone at its own speed.
  void expectCleanChunks(const std::vector<test_support::WavChunk>& all, bool tone = true) {
    for (size_t i = 0; i < all.size(); ++i) {
      const test_support::WavChunk& c = all[i];
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(c.rate, 16000);
      EXPECT_EQ(c.channels, 1);
      EXPECT_EQ(c.bits, 16);
      // The RIFF size leaves out its own 8-byte header, so a finalised header matches the file
      // length exactly.
      EXPECT_EQ(c.riffSize + 8, c.fileSize);
      ASSERT_FALSE(c.samples.empty());
      // Timestamps must agree with the sample count: 16000 samples is 1.0 s, within 1 ms.
      EXPECT_NEAR(c.end - c.start, double(c.samples.size()) / 16000, 0.001);
      // The last chunk may hold no more than the resampler's tail.
      if (i + 1 < all.size()) {
        // Chunks are cut at 1.0 s, so every chunk before the last is at least that long.
        EXPECT_GE(c.end - c.start, 1.0 - 0.001);
      }
      // Pitch is measured only when there are at least 1600 samples, a tenth of a second.
      if (tone && c.samples.size() >= 1600) {
        EXPECT_NEAR(test_support::toneFrequency(c.samples, 16000), kToneHz, kToneHz * 0.02);
      }
      if (i > 0) {
        // Neighbouring chunks must join within a microsecond, with neither a gap nor an overlap.
        EXPECT_NEAR(c.start, all[i - 1].end, 1e-6);
      }
    }
  }

  std::unique_ptr<test_support::TempDir> output;
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<SystemAudioSourceCoreTaps> source;
  std::shared_ptr<MediaPipeline> pipeline;
  std::shared_ptr<FailingOncePassThrough> disk;
  std::mutex levelMutex;
  std::vector<float> levels;
};

TEST_F(SystemAudioChain, WhatOtherAppsPlayBecomesJoinedSixteenKilohertzChunks) {
  build();
  record(1.5);
  // The meter reports at most every 100 ms. Real time, not the test clock: moving the clock would
  // move the stamps of the buffers after it, a gap the chain fills with silence.
  std::this_thread::sleep_for(110ms);
  record(2.0);
  stopPipeline();

  const auto all = chunks();
  // 3.5 s of audio cut into 1.0 s chunks gives at least three chunks.
  ASSERT_GE(all.size(), 3u);
  expectCleanChunks(all);
  std::lock_guard lock(levelMutex);
  ASSERT_FALSE(levels.empty());
  // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, about -9.03 dB; the last reported level
  // must match this within 0.3 dB.
  EXPECT_NEAR(levels.back(), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.3);
}

TEST_F(SystemAudioChain, ANewDefaultOutputIsToldOnceAndEndsThePipelineWithASwitch) {
  std::mutex seenMutex;
  std::vector<std::pair<std::string, bool>> seen;
  hooks.defaultOutputChanged = [&](const std::string& uid, bool isDefault) {
    std::lock_guard lock(seenMutex);
    seen.emplace_back(uid, isDefault);
  };
  // A second output to move the default to.
  coreaudio_sim::addDevice(speakers("headphones"));
  LogCapture logs;
  build();
  record(1.5);
  coreaudio_sim::setDefaultOutput("headphones");
  // The new default output ends the pipeline with PotentialDeviceContextSwitch instead of letting
  // the source carry on.
  EXPECT_EQ(waitForStatus(), PotentialDeviceContextSwitch);
  settle();
  stopPipeline();
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"headphones", true}}));
  }
  // The filter's error 50 reaches the pipeline once, so one change ends it once.
  EXPECT_EQ(logs.count(el::Level::Error, "Media pipeline received an error from an underlying filter: 50"), 1u);
  const auto all = chunks();
  ASSERT_GE(all.size(), 1u);
  expectCleanChunks(all);
}

TEST_F(SystemAudioChain, ATapSilentFromTheStartIsRebuiltThreeTimesInARowThenLeftAlone) {
  LogCapture logs;
  // With the output marked playing, a tap that stays silent counts as starved.
  coreaudio_sim::setRunningSomewhere("spk", true);
  // One buffer first, so the count of rebuilds starts at zero whatever ran before in this process.
  build();
  record(0.1);
  stopPipeline();

  // From here on, every new aggregate device keeps time but delivers no buffers.
  coreaudio_sim::stallNewAggregateDevices(true);
  int rebuilds = 0;
  for (int pipelineNumber = 1; pipelineNumber <= 4; ++pipelineNumber) {
    SCOPED_TRACE("pipeline " + std::to_string(pipelineNumber));
    build();
    record(0.5);  // the device keeps time but calls nothing
    // Six seconds without a first buffer are past the starvation limit; the recovery tests place
    // that limit between four and six seconds.
    clock->advance(6s);
    // Only the first three starved pipelines end; at the fourth, the watchdog gives up.
    if (pipelineNumber <= 3) {
      ASSERT_EQ(waitForStatus(), PotentialDeviceContextSwitch);
      ++rebuilds;
      stopPipeline();
    }
  }
  const std::string giveUp =
      "System audio tap still starved after 3 rebuilds; giving up watchdog recovery to avoid a loop.";
  EXPECT_TRUE(eventually([&] { return logs.contains(el::Level::Error, giveUp); }));
  // Thirty more seconds show that the fourth pipeline is left recording.
  clock->advance(30s);
  settle();
  EXPECT_FALSE(pipeline->hasFinished()) << "the fourth pipeline records on";
  stopPipeline();
  EXPECT_EQ(rebuilds, 3);
  // One starvation line for each rebuilt pipeline, and none for the fourth.
  EXPECT_EQ(logs.count(el::Level::Error, "System audio tap starved (no first buffer) for "), 3u);
}

struct BreakCase {
  const char* name;
  std::function<void(SystemAudioChain&)> breakIt;
  const char* expectedLog;
};

class ChainBreak : public SystemAudioChain, public ::testing::WithParamInterface<BreakCase> {
 public:
  // Public wrappers, so the case lambdas, which receive a SystemAudioChain&, can reach the
  // fixture's protected watchdog step and device.
  void advanceWatchdogFor(std::chrono::seconds step) { advanceWatchdog(step); }
  const Aggregate& device() const { return aggregate; }
};

TEST_P(ChainBreak, EndsThePipelineWithASwitchAndKeepsEveryChunkClean) {
  const BreakCase& c = GetParam();
  LogCapture logs;
  coreaudio_sim::setRunningSomewhere("spk", true);
  build();
  // 2.2 s leaves at least two finished chunks before the break, as the checks below require.
  record(2.2);
  c.breakIt(*this);
  EXPECT_EQ(waitForStatus(), PotentialDeviceContextSwitch);
  settle();
  // Some breaks are logged as errors and others as info, so either level is accepted.
  EXPECT_TRUE(logs.contains(el::Level::Error, c.expectedLog) || logs.contains(el::Level::Info, c.expectedLog))
      << c.expectedLog;
  stopPipeline();
  // Exactly one filter error reaches the pipeline, whichever way the chain breaks.
  EXPECT_EQ(logs.count(el::Level::Error, "Media pipeline received an error from an underlying filter: "), 1u);
  const auto all = chunks();
  ASSERT_GE(all.size(), 2u);
  expectCleanChunks(all);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainBreak,
                         ::testing::Values(BreakCase{"StalledMidStream",
                                                     [](SystemAudioChain& t) {
                                                       // The cast holds because these cases run only on
                                                       // ChainBreak.
                                                       auto& self = static_cast<ChainBreak&>(t);
                                                       coreaudio_sim::stallDevice(self.device().uid, true);
                                                       // Thirty seconds are far past the limit for a
                                                       // mid-stream stall.
                                                       self.advanceWatchdogFor(30s);
                                                     },
                                                     "System audio tap starved (stalled mid-stream) for "},
                                           BreakCase{"RateChanged",
                                                     [](SystemAudioChain& t) {
                                                       // The device leaves 48 kHz, which the source logs as
                                                       // its first format change.
                                                       coreaudio_sim::setNominalRate(
                                                           static_cast<ChainBreak&>(t).device().uid, 44100);
                                                     },
                                                     "System tap format changed (#1): OLD[sr=48000 "},
                                           BreakCase{"IOStoppedAbnormally",
                                                     [](SystemAudioChain& t) {
                                                       coreaudio_sim::fireIOStoppedAbnormally(
                                                           static_cast<ChainBreak&>(t).device().uid);
                                                     },
                                                     "Aggregate device IO stopped abnormally! deviceID="}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemAudioChain, WithoutPermissionTheTapRecordsZerosAndIsNotRebuilt) {
  coreaudio_sim::setTapPermission(false);
  coreaudio_sim::setRunningSomewhere("spk", true);
  build();
  // 0.6 s of audio and 3 s of watchdog time per round: 2.4 s of chunks and 12 s of watchdog in
  // all, yet the zeros from the tap keep the pipeline from ending.
  for (int i = 0; i < 4; ++i) {
    record(0.6);
    advanceWatchdog(3s);
  }
  settle();
  EXPECT_FALSE(pipeline->hasFinished());
  stopPipeline();
  const auto all = chunks();
  ASSERT_GE(all.size(), 2u);
  // No tone check, because every sample is zero.
  expectCleanChunks(all, false);
  for (const auto& c : all)
    for (int16_t s : c.samples) ASSERT_EQ(s, 0);
}

TEST_F(SystemAudioChain, AFullDiskEndsTheRecordingOnceAndLeavesWholeChunks) {
  LogCapture logs;
  // The third packet leaving the resampler fails to be written.
  build(3);
  record(4.0);
  // A full disk ends the pipeline with DiskFull, not with a switch.
  EXPECT_EQ(waitForStatus(), DiskFull);
  const int pushesAtFailure = disk->pushes;
  EXPECT_EQ(pushesAtFailure, 3);
  // Halted: the device runs on, nothing more goes downstream.
  record(1.0);
  EXPECT_EQ(disk->pushes, pushesAtFailure);
  EXPECT_TRUE(logs.contains(el::Level::Error, "Disk full in audioCaptureCallback: FileWriteDiskFullError: write data"));
  stopPipeline();
  EXPECT_EQ(logs.count(el::Level::Error, "Media pipeline received an error from an underlying filter: "), 1u);
  const auto all = chunks();
  ASSERT_GE(all.size(), 2u);
  // Only the headers and the rate are checked here.
  for (const auto& c : all) {
    EXPECT_EQ(c.riffSize + 8, c.fileSize);
    EXPECT_EQ(c.rate, 16000);
  }
}

}  // namespace
