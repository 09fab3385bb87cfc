// The simulated screen's audio: streams that capture audio deliver PCM samples at the configured
// rate and channel count, timed on the stream's clock; the screen's controls shape the signal, the
// samples and the stream's end.
#include <gtest/gtest.h>

#include <ScreenCaptureKit/ScreenCaptureKit.h>
#include <ScreenCaptureSim/Control.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "stream_calls.h"

namespace sim = screencapture_sim;

namespace {

// Twenty seconds in nanoseconds; it bounds only how long a waiting test can hang, and no
// expectation depends on it.
constexpr int64_t kGenerous = 20 * NSEC_PER_SEC;

// A dispatch deadline kGenerous after the moment of the call.
dispatch_time_t Generously() { return dispatch_time(DISPATCH_TIME_NOW, kGenerous); }

// What an audio output was handed, copied during the call.
struct Sample {
  bool valid = false;
  CMTime time{};
  CMTime duration{};
  CMItemCount frames = 0;
  bool hasFormat = false;
  AudioStreamBasicDescription format{};
  OSStatus copyStatus = 0;
  // Stays empty unless the copy succeeded and the format flags say float, so Int16 or failed
  // buffers carry no channel data.
  std::vector<std::vector<float>> channels;  // Float32 samples only
};

// Serves as both the stream's audio output and its delegate; the callbacks run on queue, mu guards
// samples and error, and each semaphore gets one signal for each sample or stop.
class AudioRecorder : public SCStreamOutput, public SCStreamDelegate {
 public:
  void didOutputSampleBuffer(SCStream&, CMSampleBufferRef sample, SCStreamOutputType type) override {
    // Screen buffers, if any reach this output, are ignored.
    if (type != SCStreamOutputTypeAudio) return;
    Sample s;
    s.valid = CMSampleBufferIsValid(sample);
    s.time = CMSampleBufferGetPresentationTimeStamp(sample);
    s.duration = CMSampleBufferGetDuration(sample);
    s.frames = CMSampleBufferGetNumSamples(sample);
    if (const CMFormatDescriptionRef d = CMSampleBufferGetFormatDescription(sample)) {
      s.hasFormat = true;
      s.format = *CMAudioFormatDescriptionGetStreamBasicDescription(d);
    }
    // Without a format the copy is still tried with one channel, so the copy's own status for such
    // a buffer is recorded; format stays zeroed, so channels stays empty.
    const UInt32 channels = s.hasFormat ? s.format.mChannelsPerFrame : 1;
    std::vector<std::vector<float>> data(channels, std::vector<float>(static_cast<size_t>(s.frames)));
    // The list is sized for the channel count, one non-interleaved buffer per channel, each of one
    // channel and frames floats.
    std::vector<uint8_t> list(AudioBufferListByteSize(channels));
    auto* buffers = reinterpret_cast<AudioBufferList*>(list.data());
    buffers->mNumberBuffers = channels;
    for (UInt32 c = 0; c < channels; ++c)
      buffers->mBuffers[c] = {1, static_cast<UInt32>(s.frames * sizeof(float)), data[c].data()};
    // Copies all frames starting at frame 0; a zero-frame buffer asks for zero frames.
    s.copyStatus = CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, static_cast<int32_t>(s.frames), buffers);
    if (s.copyStatus == noErr && (s.format.mFormatFlags & kAudioFormatFlagIsFloat)) s.channels = std::move(data);
    {
      std::lock_guard lock(mu);
      samples.push_back(std::move(s));
    }
    // Signalled after the sample is stored, so a woken WaitFor finds it under the lock.
    dispatch_semaphore_signal(arrived);
  }
  void didStopWithError(SCStream&, NSErrorPtr e) override {
    {
      std::lock_guard lock(mu);
      error = std::move(e);
    }
    dispatch_semaphore_signal(stopped);
  }

  // Waits until at least n samples arrived; returns them.
  std::vector<Sample> WaitFor(size_t n) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (samples.size() >= n) return samples;
      }
      if (dispatch_semaphore_wait(arrived, Generously()) != 0) {
        ADD_FAILURE() << "fewer than " << n << " samples";
        std::lock_guard lock(mu);
        return samples;
      }
    }
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return samples.size();
  }

  std::mutex mu;
  std::vector<Sample> samples;
  NSErrorPtr error;
  dispatch_semaphore_t arrived = dispatch_semaphore_create(0);
  dispatch_semaphore_t stopped = dispatch_semaphore_create(0);
  dispatch_queue_t queue = dispatch_queue_create("test.audio", DISPATCH_QUEUE_SERIAL);
};

// Waits until every block queued on `queue` so far has run.
void Drain(const dispatch_queue_t& queue) {
  auto done = dispatch_semaphore_create(0);
  dispatch_async(queue, [done] { dispatch_semaphore_signal(done); });
  ASSERT_EQ(dispatch_semaphore_wait(done, Generously()), 0);
}

// Writes the floats' raw bytes with no header to a fixed name in dir, so a second call replaces
// the first file.
std::string FloatFile(const TempDir& dir, const std::vector<float>& values) {
  const std::string path = (dir.path() / "signal.f32").string();
  writeFile(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return path;
}

// Compares bit patterns, so a NaN matches a NaN and 0.0 and -0.0 differ, which == would not show.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class AudioTest : public ::testing::Test {
 protected:
  // One 16 × 8 display with id 3; the streams built below name the same id and frame.
  void SetUp() override {
    sim::reset(sim::Screen::Empty);
    sim::DisplaySpec display;
    display.id = 3;
    display.frame = CGRectMake(0, 0, 16, 8);
    ASSERT_TRUE(sim::addDisplay(display));
  }
  void TearDown() override {
    sim::reset(sim::Screen::Empty);
    // Waits for the simulator's work to settle after the reset, so nothing from this test runs
    // into the next one.
    EXPECT_TRUE(sim::waitUntilIdle(20000));
  }

  SCStreamPtr AudioStream(const std::shared_ptr<AudioRecorder>& recorder, long rate = 16000, long channels = 1,
                          bool excludeOwn = true) {
    SCStreamConfiguration configuration;
    // A minimum frame interval of 100/1 s, so screen frames come at most once every 100 seconds
    // while audio flows.
    configuration.minimumFrameInterval = CMTimeMake(100, 1);
    configuration.capturesAudio = true;
    configuration.sampleRate = rate;
    configuration.channelCount = channels;
    configuration.excludesCurrentProcessAudio = excludeOwn;
    auto display = std::make_shared<SCDisplay>();
    display->displayID = 3;
    display->frame = CGRectMake(0, 0, 16, 8);
    SCStreamPtr stream =
        SCStream::initWithFilter(SCContentFilter::initWithDisplay(display, {}), configuration, recorder);
    NSErrorPtr error;
    // Audio buffers are delivered on the recorder's serial queue, the queue Drain waits on.
    EXPECT_TRUE(stream->addStreamOutput(recorder, SCStreamOutputTypeAudio, recorder->queue, &error));
    return stream;
  }
};

TEST_F(AudioTest, SamplesCarryTheFileSignalSampleForSampleAtTheConfiguredFormat) {
  TempDir dir;
  const std::vector<float> file = {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -2.0f, NAN};
  sim::AudioSpec audio;
  audio.signal.kind = sim::AudioSignal::Kind::File;
  audio.signal.path = FloatFile(dir, file);
  audio.ownSignal.kind = sim::AudioSignal::Kind::Sine;
  audio.ownSignal.frequency = 1000;
  audio.ownSignal.amplitude = 0.25;
  // Four frames per buffer, so three buffers are 12 frames against a 7-value file.
  audio.bufferFrames = 4;
  audio.pacing = sim::AudioSpec::Pacing::FreeRunning;
  sim::setAudio(audio);

  // The process's own audio is left out, as the configuration asks.
  auto recorder = std::make_shared<AudioRecorder>();
  SCStreamPtr stream = AudioStream(recorder, 16000, 2, true);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  std::vector<Sample> samples = recorder->WaitFor(3);
  ASSERT_EQ(RunAndWait(stream, false), nullptr);

  const AudioStreamBasicDescription& f = samples[0].format;
  EXPECT_EQ(f.mSampleRate, 16000);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  // Non-interleaved float, so each buffer holds one channel and a frame is 4 bytes even with two
  // channels.
  EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBytesPerFrame, 4u);
  std::vector<float> played;
  for (int i = 0; i < 3; ++i) {
    const Sample& s = samples[i];
    EXPECT_TRUE(s.valid);
    ASSERT_EQ(s.frames, 4);
    EXPECT_EQ(s.duration.value, 4);
    EXPECT_EQ(s.duration.timescale, 16000);
    EXPECT_EQ(s.time.timescale, 16000);
    // Each buffer starts where the previous one ended: 4 frames later in the 16000 timescale.
    EXPECT_EQ(s.time.value, samples[0].time.value + 4 * i) << "buffers follow each other";
    ASSERT_EQ(s.channels.size(), 2u);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(SameBits(s.channels[0][k], s.channels[1][k])) << "channels alike";
    played.insert(played.end(), s.channels[0].begin(), s.channels[0].end());
  }
  for (size_t i = 0; i < played.size(); ++i)
    EXPECT_TRUE(SameBits(played[i], i < file.size() ? file[i] : 0.0f)) << "frame " << i << " is " << played[i];

  // With its own audio in, the process hears itself too.
  auto hearsItself = std::make_shared<AudioRecorder>();
  stream = AudioStream(hearsItself, 16000, 1, false);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  samples = hearsItself->WaitFor(1);
  ASSERT_EQ(RunAndWait(stream, false), nullptr);
  // Frame 1 is the file's 1.0 plus the own sine's second sample, 0.25 · sin(2π · 1000 / 16000) ≈
  // 0.0975.
  EXPECT_FLOAT_EQ(samples[0].channels[0][1], 1.0f + static_cast<float>(0.25 * std::sin(2 * M_PI * 1000 / 16000)));
}

TEST_F(AudioTest, SamplesAreTimedOnTheStreamClock) {
  sim::AudioSpec audio;
  // 160 frames is 10 ms at the default 16 kHz.
  audio.bufferFrames = 160;
  sim::setAudio(audio);
  auto recorder = std::make_shared<AudioRecorder>();
  SCStreamPtr stream = AudioStream(recorder);
  const CMClockRef clock = stream->synchronizationClock();
  ASSERT_TRUE(clock);
  const CMClockRef host = CMClockGetHostTimeClock();
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  const Sample first = recorder->WaitFor(1).front();
  ASSERT_EQ(RunAndWait(stream, false), nullptr);

  // The stream clock starts near 0, far from the host clock; converted, it reads the host's time.
  const double streamNow = CMTimeGetSeconds(CMClockGetTime(clock));
  const double hostNow = CMTimeGetSeconds(CMClockGetTime(host));
  EXPECT_NEAR(CMTimeGetSeconds(CMSyncConvertTime(CMClockGetTime(clock), clock, host)), hostNow, 1.0);
  EXPECT_GT(hostNow - streamNow, 0.0);
  const double firstEnd = CMTimeGetSeconds(CMTimeAdd(first.time, first.duration));
  EXPECT_GE(firstEnd, 0.0);
  // The buffer's end, its time plus its duration, is at or before the stream clock's time read
  // after the stop.
  EXPECT_LE(firstEnd, streamNow) << "a buffer is delivered once its last frame is due";
  // Converting with no source clock gives an invalid time.
  EXPECT_FALSE(CMTimeIsValid(CMSyncConvertTime(first.time, nullptr, host)));

  // Without a clock the samples still come, timed from 0.
  audio.clock = false;
  sim::setAudio(audio);
  auto noClock = std::make_shared<AudioRecorder>();
  stream = AudioStream(noClock);
  EXPECT_EQ(stream->synchronizationClock(), nullptr);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  EXPECT_EQ(noClock->WaitFor(1).front().time.value, 0);
  ASSERT_EQ(RunAndWait(stream, false), nullptr);
}

TEST(CMTime, AddsExactlyInACommonTimescale) {
  struct Case {
    CMTime a, b;
    int64_t value;
    int32_t timescale;
  };
  for (const Case& c : {
           // 1/3 + 1/6 is kept as 3/6 in the larger timescale and not reduced to 1/2.
           Case{CMTimeMake(1, 3), CMTimeMake(1, 6), 3, 6},
           Case{CMTimeMake(290, 16000), CMTimeMake(5, 1000000000), 18125005, 1000000000},
           Case{CMTimeMake(-7, 16000), CMTimeMake(7, 16000), 0, 16000},
       }) {
    const CMTime sum = CMTimeAdd(c.a, c.b);
    EXPECT_EQ(sum.value, c.value);
    EXPECT_EQ(sum.timescale, c.timescale);
  }
  EXPECT_FALSE(CMTimeIsValid(CMTimeAdd(kCMTimeInvalid, CMTimeMake(1, 1))));
  // A sum that overflows int64 comes back invalid instead of wrapping.
  EXPECT_FALSE(CMTimeIsValid(CMTimeAdd(CMTimeMake(INT64_MAX, 1), CMTimeMake(1, 1))));
}

TEST_F(AudioTest, AStreamStoppedByTheSystemTellsItsDelegateAndDeliversNoMore) {
  sim::AudioSpec audio;
  audio.pacing = sim::AudioSpec::Pacing::FreeRunning;
  sim::setAudio(audio);
  auto recorder = std::make_shared<AudioRecorder>();
  SCStreamPtr stream = AudioStream(recorder);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  recorder->WaitFor(2);
  // Returns how many running streams it stopped: here the one stream.
  EXPECT_EQ(sim::stopStreamsWithError(-3821, "The stream was interrupted"), 1);
  ASSERT_EQ(dispatch_semaphore_wait(recorder->stopped, Generously()), 0);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code, -3821);
  EXPECT_EQ(recorder->error->localizedDescription, "The stream was interrupted");
  EXPECT_EQ(sim::counters().runningStreams, 0);
  // Blocks queued before the stop are drained, then after 50 ms and another drain the count must
  // be unchanged.
  Drain(recorder->queue);
  const size_t delivered = recorder->Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Drain(recorder->queue);
  EXPECT_EQ(recorder->Count(), delivered);
  EXPECT_EQ(sim::stopStreamsWithError(-3821, "again"), 0) << "nothing left running";

  // A start that fails without a completion handler goes to the delegate too.
  sim::setPermission(false);
  // With permission withdrawn and no completion handler, the start's error goes to the delegate's
  // stop callback.
  stream->startCaptureWithCompletionHandler(nullptr);
  ASSERT_EQ(dispatch_semaphore_wait(recorder->stopped, Generously()), 0);
  EXPECT_EQ(recorder->error->code, SCStreamErrorUserDeclined);
}

TEST_F(AudioTest, NoSampleArrivesOnceAStopHasReturned) {
  sim::AudioSpec audio;
  audio.pacing = sim::AudioSpec::Pacing::FreeRunning;
  sim::setAudio(audio);
  auto recorder = std::make_shared<AudioRecorder>();
  SCStreamPtr stream = AudioStream(recorder);
  // Three rounds on the same stream show that it can be started again and that each stop holds.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(RunAndWait(stream, true), nullptr);
    // Waits for five buffers beyond those from earlier rounds, so each round has new audio.
    recorder->WaitFor(recorder->Count() + 5);
    ASSERT_EQ(RunAndWait(stream, false), nullptr);
    Drain(recorder->queue);
    const size_t delivered = recorder->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Drain(recorder->queue);
    EXPECT_EQ(recorder->Count(), delivered);
  }
}

TEST_F(AudioTest, FaultRulesBendSamples) {
  using Mode = sim::FaultRule::Mode;
  sim::AudioSpec audio;
  audio.bufferFrames = 8;
  audio.signal.kind = sim::AudioSignal::Kind::Sine;
  audio.pacing = sim::AudioSpec::Pacing::FreeRunning;
  audio.clock = false;  // samples timed from 0
  sim::setAudio(audio);
  // The same rule on the "audio" call is tried with each mode in turn, each on a fresh stream.
  for (const Mode mode : {Mode::Invalid, Mode::NoFormat, Mode::NoData, Mode::ZeroFrames, Mode::Int16, Mode::Silent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim::FaultRule rule;
    rule.call = "audio";
    rule.mode = mode;
    sim::failCall(rule);
    auto recorder = std::make_shared<AudioRecorder>();
    SCStreamPtr stream = AudioStream(recorder);
    ASSERT_EQ(RunAndWait(stream, true), nullptr);
    const std::vector<Sample> samples = recorder->WaitFor(2);
    ASSERT_EQ(RunAndWait(stream, false), nullptr);
    const Sample& bent = samples[0];
    const Sample& next = samples[1];
    // The second buffer is normal, which shows the rule bends only one buffer.
    EXPECT_TRUE(next.valid && next.hasFormat && next.copyStatus == noErr && next.frames == 8) << "one sample only";
    // With clock off, buffers are timed from 0; the silent mode's first delivered buffer starts at
    // frame 8, because the 8-frame buffer before it was dropped.
    EXPECT_EQ(bent.time.value, mode == Mode::Silent ? 8 : 0) << "a silent fault drops the stream's first buffer";
    switch (mode) {
      case Mode::Invalid:
        EXPECT_FALSE(bent.valid);
        break;
      case Mode::NoFormat:
        EXPECT_FALSE(bent.hasFormat);
        EXPECT_EQ(bent.copyStatus, kCMSampleBufferError_BufferNotReady);
        break;
      case Mode::NoData:
        EXPECT_TRUE(bent.hasFormat);
        EXPECT_EQ(bent.copyStatus, kCMSampleBufferError_BufferNotReady);
        break;
      case Mode::ZeroFrames:
        EXPECT_EQ(bent.frames, 0);
        EXPECT_EQ(bent.duration.value, 0);
        // A zero-frame buffer moves time forward by nothing, so the next buffer starts at the same
        // time.
        EXPECT_EQ(next.time.value, bent.time.value);
        break;
      case Mode::Int16:
        EXPECT_EQ(bent.format.mFormatFlags & (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsFloat),
                  kAudioFormatFlagIsSignedInteger);
        EXPECT_EQ(bent.format.mBitsPerChannel, 16u);
        break;
      default:
        break;
    }
  }
}

// Screen frames instead of audio: each frame's first attachment dictionary is kept and its image
// buffer must have an IOSurface.
TEST_F(AudioTest, FramesCarryTheirAttachments) {
  auto frames = std::make_shared<std::vector<CMAttachmentDictionary>>();
  auto arrived = dispatch_semaphore_create(0);
  class FrameOutput : public SCStreamOutput {
   public:
    FrameOutput(std::shared_ptr<std::vector<CMAttachmentDictionary>> f, dispatch_semaphore_t a) : f_(f), a_(a) {}
    void didOutputSampleBuffer(SCStream&, CMSampleBufferRef sample, SCStreamOutputType) override {
      if (const CMAttachmentArray* a = CMSampleBufferGetSampleAttachmentsArray(sample, false)) f_->push_back(a->at(0));
      EXPECT_NE(CVPixelBufferGetIOSurface(CMSampleBufferGetImageBuffer(sample)), nullptr);
      dispatch_semaphore_signal(a_);
    }
    std::shared_ptr<std::vector<CMAttachmentDictionary>> f_;
    dispatch_semaphore_t a_;
  };
  auto display = std::make_shared<SCDisplay>();
  display->displayID = 3;
  display->frame = CGRectMake(0, 0, 16, 8);
  SCStreamConfiguration configuration;
  // An output of 32 × 16 over the 16 × 8 display gives the content scale of 2.0 checked below.
  configuration.width = 32;
  configuration.height = 16;
  SCStreamPtr stream = SCStream::initWithFilter(SCContentFilter::initWithDisplay(display, {}), configuration);
  stream->addStreamOutput(std::make_shared<FrameOutput>(frames, arrived), SCStreamOutputTypeScreen,
                          dispatch_queue_create("test.frames", DISPATCH_QUEUE_SERIAL), nullptr);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  ASSERT_EQ(dispatch_semaphore_wait(arrived, Generously()), 0);
  ASSERT_EQ(RunAndWait(stream, false), nullptr);
  ASSERT_FALSE(frames->empty());
  const CMAttachmentDictionary& info = frames->front();
  EXPECT_EQ(std::get<int64_t>(info.at(SCStreamFrameInfoStatus)), SCFrameStatusComplete);
  CGRect rect{};
  ASSERT_TRUE(CGRectMakeWithDictionaryRepresentation(
      std::get<CMNumberDictionary>(info.at(SCStreamFrameInfoContentRect)), &rect));
  EXPECT_EQ(rect.size.width, 16);
  EXPECT_EQ(rect.size.height, 8);
  EXPECT_EQ(std::get<double>(info.at(SCStreamFrameInfoContentScale)), 2.0);
  EXPECT_EQ(std::get<double>(info.at(SCStreamFrameInfoScaleFactor)), 1.0);
}

TEST_F(AudioTest, UpdatesAreAnsweredForRunningStreamsOnly) {
  auto recorder = std::make_shared<AudioRecorder>();
  SCStreamPtr stream = AudioStream(recorder);
  auto update = [&](bool configuration) {
    return AwaitCompletion([&](SCStream::CompletionHandler handler) {
      if (configuration)
        stream->updateConfiguration(SCStreamConfiguration(), std::move(handler));
      else
        stream->updateContentFilter(nullptr, std::move(handler));
    });
  };
  // Before a start the update fails with SCStreamErrorAttemptToUpdateFilterState; the same updates
  // succeed while the stream runs.
  EXPECT_EQ(update(true)->code, SCStreamErrorAttemptToUpdateFilterState);
  ASSERT_EQ(RunAndWait(stream, true), nullptr);
  EXPECT_EQ(update(true), nullptr);
  EXPECT_EQ(update(false), nullptr);
  ASSERT_EQ(RunAndWait(stream, false), nullptr);
}

TEST(AudioControls, RejectWhatCannotPlay) {
  TempDir dir;
  sim::AudioSpec audio;
  // A buffer of zero frames is rejected.
  audio.bufferFrames = 0;
  EXPECT_THROW(sim::setAudio(audio), std::invalid_argument);
  audio.bufferFrames = 290;
  audio.signal.kind = sim::AudioSignal::Kind::File;
  audio.signal.path = (dir.path() / "missing.f32").string();
  EXPECT_THROW(sim::setAudio(audio), std::invalid_argument);
  // Three bytes are not a whole number of 4-byte floats, so the file is rejected like the missing
  // one.
  writeFile(audio.signal.path, "abc");
  EXPECT_THROW(sim::setAudio(audio), std::invalid_argument) << "not whole floats";
  sim::FaultRule rule;
  rule.call = "audio";
  rule.mode = sim::FaultRule::Mode::Hold;
  // The Hold mode is rejected for the "audio" call.
  EXPECT_THROW(sim::failCall(rule), std::invalid_argument);
}

}  // namespace
