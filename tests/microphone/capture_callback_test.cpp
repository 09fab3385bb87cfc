// The microphone's input callback: render outcomes, downstream failures, metering and time stamps.
#include <cmath>
#include <cstring>
#include <thread>

#include "media_pipeline/file_write_errors.h"
#include "mic_test_support.h"

using namespace norva_meetings;
using mic_test::microphone;

namespace {

// The rest of the first line at `level` that starts with `prefix` ("" when there is none).
std::string after(const mic_test::LogCapture& logs, el::Level level, const std::string& prefix) {
  const std::vector<std::string> found = logs.find(level, prefix);
  return found.empty() ? std::string() : found.front().substr(prefix.size());
}

class CaptureCallback : public mic_test::MicrophoneTest {
 protected:
  std::shared_ptr<MicrophoneAudioSource> startOn(
      const coreaudio_sim::DeviceSpec& spec, PowerMeter::Observer observer = [](float) {}) {
    coreaudio_sim::addDevice(spec);
    coreaudio_sim::setDefaultInput(spec.uid);
    device = coreaudio_sim::deviceId(spec.uid);
    auto source = makeSource(std::move(observer));
    description = source->config(spec.uid);
    source->start();
    return source;
  }

  AudioObjectID device = 0;
  AudioDescription description;
};

struct RenderCase {
  const char* name;
  OSStatus status;
  size_t expectedPackets;
  std::vector<int> expectedStatuses;  // after three buffers
  const char* expectedError;          // logged at Error, "" for none
  size_t expectedErrorCount;
};

class RenderOutcome : public CaptureCallback, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderOutcome, MapsTheRenderStatus) {
  const RenderCase& c = GetParam();
  mic_test::LogCapture logs;
  auto source = startOn(microphone("mic"));
  if (c.status != 0) coreaudio_sim::failCall({"AudioUnitRender", c.status, -1});
  ASSERT_EQ(coreaudio_sim::step(device, 3), 3);
  coreaudio_sim::clearFailures();

  EXPECT_EQ(sink->packetCount(), c.expectedPackets);
  EXPECT_EQ(finishes.statuses(), c.expectedStatuses);
  if (*c.expectedError) {
    EXPECT_EQ(logs.count(el::Level::Error, c.expectedError), c.expectedErrorCount);
  }
  source->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderOutcome,
    ::testing::Values(
        RenderCase{"Success", 0, 3, {}, "", 0},
        // The device went away or changed: reported on every failing buffer, capture goes on.
        RenderCase{"NoConnection",
                   kAudioUnitErr_NoConnection,
                   0,
                   {50, 50, 50},
                   "Failed to render audio data, status: -10876. It is assumed that capture device is no longer "
                   "available or its format changed",
                   3},
        RenderCase{"CannotDoInCurrentContext",
                   kAudioUnitErr_CannotDoInCurrentContext,
                   0,
                   {50, 50, 50},
                   "Failed to render audio data, status: -10863.",
                   3},
        // Any other failure halts capture after one report.
        RenderCase{"ParamError",
                   kAudio_ParamError,
                   0,
                   {2},
                   "Exception in audioCaptureCallback: Failed to render audio data OSStatus failed: 0xffffffce, -50",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SinkFailureCase {
  const char* name;
  std::function<void()> thrower;
  int expectedStatus;
  const char* expectedError;
};

class SinkFailure : public CaptureCallback, public ::testing::WithParamInterface<SinkFailureCase> {};

TEST_P(SinkFailure, HaltsCaptureWithTheMatchingStatus) {
  const SinkFailureCase& c = GetParam();
  mic_test::LogCapture logs;
  auto source = startOn(microphone("mic"));
  sink->throwOnPush(c.thrower);
  ASSERT_EQ(coreaudio_sim::step(device, 3), 3);
  EXPECT_EQ(finishes.statuses(), std::vector<int>{c.expectedStatus});
  EXPECT_TRUE(logs.contains(el::Level::Error, c.expectedError)) << c.expectedError;

  // Halted: later buffers are not even rendered.
  sink->throwOnPush({});
  ASSERT_EQ(coreaudio_sim::step(device, 2), 2);
  EXPECT_EQ(sink->packetCount(), 0u);
  EXPECT_EQ(finishes.statuses().size(), 1u);
  source->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkFailure,
    ::testing::Values(
        SinkFailureCase{"DiskFull", [] { throw FileWriteDiskFullError("/x/chunk.wav", "write data"); }, 512,
                        "Disk full in audioCaptureCallback: FileWriteDiskFullError: write data - No space left on "
                        "device"},
        SinkFailureCase{"FileIO", [] { throw FileWriteIOError("/x/chunk.wav", 5, "Input/output error", "rename"); },
                        513, "File I/O error in audioCaptureCallback: FileWriteIOError: rename, errno: 5"},
        SinkFailureCase{"OtherException", [] { throw std::logic_error("resampler broke"); }, 2,
                        "Exception in audioCaptureCallback: resampler broke"},
        SinkFailureCase{"NotAnException", [] { throw 42; }, 2, "Unknown error in audioCaptureCallback"}),
    [](const auto& info) { return std::string(info.param.name); });

// An owner that lets the source go from its finish callback: the callback runs on the I/O thread
// inside the source's own call, which must keep the source alive until it returns.
TEST_F(CaptureCallback, TheLastReferenceMayGoInsideTheFinishCallback) {
  struct Case {
    const char* name;
    std::function<void(mic_test::RecordingSink&)> fail;
  };
  const Case cases[] = {
      {"sink failure",
       [](mic_test::RecordingSink& sink) { sink.throwOnPush([] { throw std::runtime_error("sink failed"); }); }},
      {"device gone",
       [](mic_test::RecordingSink&) {
         coreaudio_sim::failCall({"AudioUnitRender", kAudioUnitErr_NoConnection, 1});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    std::shared_ptr<MicrophoneAudioSource> owner = startOn(microphone("mic"));
    std::atomic<int> status{-1};
    owner->setFilterFinishStatusCallback([&](IMediaFilter*, const MediaFilterError& error) {
      status = int(error);
      owner.reset();
    });
    c.fail(*sink);
    ASSERT_EQ(coreaudio_sim::step(device, 1), 1);
    EXPECT_NE(status, -1);
    sink->throwOnPush({});
    coreaudio_sim::clearFailures();
  }
}

TEST_F(CaptureCallback, PacketsCarryTheRenderedBuffer) {
  auto spec = microphone("array", 2);
  spec.bufferFrames = 441;
  auto source = startOn(spec);
  ASSERT_EQ(coreaudio_sim::step(device, 1), 1);
  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].bytes.size(), 441u * 8u);
  // A 1 kHz sine of amplitude 0.5 on both channels.
  float peak = 0;
  for (size_t i = 0; i < 441 * 2; ++i) {
    float v;
    std::memcpy(&v, packets[0].bytes.data() + i * 4, 4);
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  source->stop();
}

TEST_F(CaptureCallback, BufferAfterStopIsDropped) {
  auto source = startOn(microphone("mic"));
  source->stop();
  EXPECT_EQ(coreaudio_sim::step(device, 2), 0);
  EXPECT_EQ(sink->packetCount(), 0u);
}

// A stop whose unit could not be stopped or disposed leaves the unit running: its buffers are
// rendered but no longer pushed, and the destructor disposes the unit.
TEST_F(CaptureCallback, BufferRenderedAfterStopClearedStartedIsDropped) {
  auto source = startOn(microphone("mic"));
  coreaudio_sim::failCall({"AudioOutputUnitStop", kAudioHardwareUnspecifiedError, 1});
  coreaudio_sim::failCall({"AudioComponentInstanceDispose", kAudioHardwareUnspecifiedError, 1});
  EXPECT_THROW(source->stop(), std::runtime_error);
  EXPECT_EQ(coreaudio_sim::step(device, 2), 2);
  EXPECT_EQ(sink->packetCount(), 0u);
  EXPECT_TRUE(finishes.statuses().empty());
  source.reset();
  EXPECT_TRUE(coreaudio_sim::units().empty());
}

struct MeterCase {
  const char* name;
  UInt32 bits;
  bool isFloat;
};

class Metering : public CaptureCallback, public ::testing::WithParamInterface<MeterCase> {};

// The level of a sine of amplitude 0.5 is 20 log10(0.5 / sqrt 2) = -9.03 dB whatever the sample format.
TEST_P(Metering, LevelDoesNotDependOnTheSampleFormat) {
  const MeterCase& c = GetParam();
  auto spec = microphone("mic", 2);
  spec.input.bitsPerChannel = c.bits;
  spec.input.isFloat = c.isFloat;
  std::mutex mutex;
  std::vector<float> levels;
  auto source = startOn(spec, [&](float level) {
    std::lock_guard lock(mutex);
    levels.push_back(level);
  });
  coreaudio_sim::step(device, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  coreaudio_sim::step(device, 1);
  source->stop();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(levels.empty());
  EXPECT_NEAR(levels.back(), -9.03f, 0.3f);
}

INSTANTIATE_TEST_SUITE_P(Cases, Metering,
                         ::testing::Values(MeterCase{"Float32", 32, true}, MeterCase{"Int16", 16, false},
                                           MeterCase{"Int24", 24, false}, MeterCase{"Int32", 32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stamp of a packet = wall time of the buffer - the device's delay (+3 ms, clamped to 8..500 ms).
// The wall time at which the packet arrives is later than the buffer's, never earlier, so the
// difference arrival - stamp lies a little above the compensation.
int64_t arrivalLag(const mic_test::ReceivedPacket& p) {
  const int64_t arrival =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.arrival.time_since_epoch()).count() / 100;
  return arrival - p.timestamp;
}

constexpr int64_t kSlack = 300000;  // 30 ms of scheduling on a busy machine

TEST_F(CaptureCallback, StampsSubtractTheDeviceLatencyAndFollowItsChanges) {
  auto spec = microphone("mic");
  spec.bufferFrames = 512;
  spec.input.latencyFrames = 4800;
  spec.input.safetyOffsetFrames = 32;
  spec.input.streamLatencyFrames = 16;
  auto source = startOn(spec);
  // (512 + 4800 + 32 + 16) / 48000 s + 3 ms
  const int64_t before = 1116667 + 30000;
  coreaudio_sim::step(device, 1);

  coreaudio_sim::setLatency("mic", true, 0);  // (512 + 32 + 16) / 48000 s + 3 ms
  coreaudio_sim::flushNotifications();
  const int64_t after = 116667 + 30000;
  coreaudio_sim::step(device, 1);

  coreaudio_sim::setLatency("mic", true, 96000);  // two seconds: clamped to 500 ms
  coreaudio_sim::flushNotifications();
  coreaudio_sim::step(device, 1);

  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_GE(arrivalLag(packets[0]), before - 1);
  EXPECT_LT(arrivalLag(packets[0]), before + kSlack);
  // Buffers are one device buffer (512 / 48000 s) apart on the device's clock; each stamp moves back
  // by the compensation of its moment.
  constexpr int64_t kBuffer = 106667;
  EXPECT_NEAR(double(packets[1].timestamp - packets[0].timestamp), double(kBuffer - (after - before)), 10);
  EXPECT_NEAR(double(packets[2].timestamp - packets[1].timestamp), double(kBuffer - (5000000 - after)), 10);
  EXPECT_TRUE(finishes.statuses().empty()) << "a latency change must not restart capture";
  source->stop();
}

TEST_F(CaptureCallback, FirstBufferBeforeTheStartIsPulledToTheStartOnce) {
  mic_test::LogCapture logs;
  auto spec = microphone("mic");
  coreaudio_sim::addDevice(spec);
  coreaudio_sim::setDefaultInput("mic");
  device = coreaudio_sim::deviceId("mic");
  // The device's clock runs one second behind: the first buffer looks older than the start.
  coreaudio_sim::setHostTimeSkew("mic", -static_cast<int64_t>(kHostTimeTicksPerSecond));
  auto source = makeSource();
  source->config("");
  source->start();
  const uint64_t startTime = std::stoull(after(logs, el::Level::Info, "Capture start time (100ns units): "));
  coreaudio_sim::step(device, 1);
  coreaudio_sim::step(device, 1);
  source->stop();

  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  const std::string firstStamp =
      after(logs, el::Level::Warning,
            "Detected timestamp discrepancy! Adjusting latency. Capture start time: " + std::to_string(startTime) +
                ", First timestamp: ");
  ASSERT_FALSE(firstStamp.empty());
  const int64_t stamp = std::stoll(firstStamp);
  const int64_t correction = int64_t(startTime) - stamp;
  EXPECT_NEAR(double(correction), 1e7, 3e6);
  EXPECT_NE(firstStamp.find(", First-timestamp correction (100ns units): " + std::to_string(correction)),
            std::string::npos)
      << firstStamp;
  // The correction is subtracted on top of the compensation (512 / 48000 s + 3 ms)...
  const int64_t compensation = 106667 + 30000;
  EXPECT_LE(std::llabs(packets[0].timestamp - (stamp - compensation - correction)), 1);
  // ...and stays fixed for the run: later packets move on with the device's clock, one buffer on.
  EXPECT_NEAR(double(packets[1].timestamp - packets[0].timestamp), 106667, 10);
  EXPECT_EQ(logs.count(el::Level::Warning, "Detected timestamp discrepancy! Adjusting latency. Capture start time: "),
            1u);
  EXPECT_EQ(logs.count(el::Level::Error, "Captured error message: Timestamp discrepancy detected in audio capture"),
            1u);
  // The warning's number format stays in that line: the logger's stream is shared by later lines.
  LOG(INFO) << "later line " << 0.25;
  EXPECT_EQ(logs.count(el::Level::Info, "later line 0.25"), 1u);
}

TEST_F(CaptureCallback, NoCorrectionWhenTheFirstBufferIsAfterTheStart) {
  mic_test::LogCapture logs;
  auto source = startOn(microphone("mic"));
  coreaudio_sim::step(device, 2);
  source->stop();
  EXPECT_FALSE(logs.contains(el::Level::Warning, "Detected timestamp discrepancy!"));
  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_LT(arrivalLag(packets[0]), 106667 + 30000 + kSlack);
}

}  // namespace
