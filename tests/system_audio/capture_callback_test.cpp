// The I/O procedure on the aggregate device: stamps and the first buffer's latency adjustment,
// metering, downstream failures, the verbose lines and the emulated slow I/O.
#include <CoreAudioTypes/HostTime.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "media_pipeline/file_write_errors.h"
#include "sentry_sim.h"
#include "system_audio_test_support.h"

using namespace norva_meetings;
using namespace system_audio_test;

namespace {

// The status the I/O procedure returns once a push downstream has failed.
constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;

// Host ticks (24 MHz) of a span of 100-ns ticks; exact for multiples of 5.
uint64_t hostTicksOf(uint64_t ticks) { return ticks * 24 / 10; }

// Calls the static I/O procedure without a running device: one timestamp serves as now, input and
// output time, with only its host time marked valid, and the source is passed as the client data.
OSStatus callDirectly(SystemAudioSourceCoreTaps* source, const AudioBufferList* input, uint64_t hostTime) {
  AudioTimeStamp time{};
  time.mHostTime = hostTime;
  time.mFlags = kAudioTimeStampHostTimeValid;
  return SystemAudioSourceCoreTaps::audioCaptureCallback(0, &time, input, &time, nullptr, &time, source);
}

class CaptureCallback : public SystemAudioTest {
 protected:
  // A host time a second ahead, divisible by 3 so that it maps to whole nanoseconds; the clock
  // stands still there, so the start time of the source is known exactly.
  uint64_t freezeClock() {
    // Integer division drops the remainder, so the host time is rounded down to a multiple of 3.
    const uint64_t host = (AudioGetCurrentHostTime() + kHostTimeTicksPerSecond) / 3 * 3;
    clock->freezeAt(host);
    return host;
  }
};

// gapTicks and expectedAdjustment are both in 100-ns ticks; reported says whether an event is
// expected to be sent.
struct FirstBufferCase {
  const char* name;
  int64_t gapTicks;  // how long before the start the first buffer claims to be; negative: after
  double expectedAdjustment;
  bool reported;
};

class FirstBuffer : public CaptureCallback, public ::testing::WithParamInterface<FirstBufferCase> {};

// A first buffer stamped before the start raises the device latency by half the gap for the rest
// of the run: a 400000-tick gap gives 200000, added to the stamp of both packets.
TEST_P(FirstBuffer, BeforeTheStartMovesTheRunsStampsLaterByHalfTheGap) {
  const FirstBufferCase& c = GetParam();
  LogCapture logs;
  const uint64_t start = freezeClock();
  auto source = startSource();
  const double latency = source->getDeviceLatency();
  const uint64_t startTicks = clock->wallTicks(start);
  // A positive gap moves the first buffer earlier in host time, a negative one later; 400000 ticks
  // become 960000 host ticks.
  const uint64_t firstHost = c.gapTicks >= 0 ? start - hostTicksOf(c.gapTicks) : start + hostTicksOf(-c.gapTicks);
  DirectBuffer buffer(512);
  ASSERT_EQ(callDirectly(source.get(), &buffer.list, firstHost), noErr);
  // The second buffer comes 106667 ticks later, the length of 512 frames at 48 kHz, and shows that
  // the adjustment lasts beyond the first buffer.
  ASSERT_EQ(callDirectly(source.get(), &buffer.list, firstHost + hostTicksOf(106667)), noErr);

  EXPECT_DOUBLE_EQ(source->getDeviceLatency(), latency + c.expectedAdjustment);
  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  const uint64_t firstStamp = clock->wallTicks(firstHost);
  // The sum is truncated to whole ticks, so AnOddGap's half tick is missing from the stamps,
  // although getDeviceLatency keeps it.
  EXPECT_EQ(uint64_t(packets[0].timestamp), firstStamp + uint64_t(latency + c.expectedAdjustment));
  EXPECT_EQ(uint64_t(packets[1].timestamp),
            clock->wallTicks(firstHost + hostTicksOf(106667)) + uint64_t(latency + c.expectedAdjustment));

  const auto warnings = logs.find(el::Level::Warning, "Audio capture delay detected: ");
  const auto reports = eventsWith("Audio latency adjusted by more than 30 ms");
  // A buffer at or after the start changes nothing and logs nothing.
  if (c.gapTicks <= 0) {
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(reports.empty());
    return;
  }
  ASSERT_EQ(warnings.size(), 1u);
  // The warning formats the adjustment with a stream, giving "200000", while the report uses
  // std::to_string's six decimals, giving "200000.000000".
  std::ostringstream adjustment;
  adjustment << c.expectedAdjustment;
  EXPECT_EQ(warnings[0], "Audio capture delay detected:  Start time: " + std::to_string(startTicks) +
                             ", First audio timestamp: " + std::to_string(firstStamp) + ", Delay (100ns units): " +
                             std::to_string(-c.gapTicks) + ". Adjusted total device latency by " + adjustment.str());
  ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
  if (c.reported) {
    EXPECT_TRUE(has(reports[0], R"("level":"error")")) << reports[0];
    EXPECT_TRUE(has(reports[0], "\"extra\":{\"Adjustment\":\"" + std::to_string(c.expectedAdjustment) +
                                    "\",\"Delay\":\"" + std::to_string(-c.gapTicks) + "\",\"FirstTimestamp\":\"" +
                                    std::to_string(firstStamp) + "\",\"StartTime\":\"" + std::to_string(startTicks) +
                                    "\"}"))
        << reports[0];
  }
}

// A report is expected for the 30.0005 ms and 40 ms gaps but not for the 20 ms gap, even though
// the report's text speaks of the adjustment.
INSTANTIATE_TEST_SUITE_P(Cases, FirstBuffer,
                         ::testing::Values(FirstBufferCase{"TwentyMillisecondsEarly", 200000, 100000, false},
                                           FirstBufferCase{"FortyMillisecondsEarly", 400000, 200000, true},
                                           FirstBufferCase{"AnOddGap", 300005, 150002.5, true},
                                           FirstBufferCase{"AfterTheStart", -50000, 0, false},
                                           FirstBufferCase{"AtTheStart", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureCallback, EveryBufferOfACallIsPushedWithTheSameStampAndEmptyOnesToo) {
  std::vector<float> levels;
  std::mutex levelMutex;
  auto source = makeSource(false, [&](float level) {
    std::lock_guard lock(levelMutex);
    levels.push_back(level);
  });
  source->config();
  source->start();
  DirectBuffer loud(480, 2, 0.5f);
  std::vector<uint8_t> listBytes(AudioBufferListByteSize(2));
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  list->mNumberBuffers = 2;
  list->mBuffers[0] = loud.list.mBuffers[0];
  // Two channels, no bytes and no data: an empty buffer that is still pushed but not metered.
  list->mBuffers[1] = {2, 0, nullptr};
  // The meter reports at most every 100 ms of its clock.
  clock->advance(std::chrono::milliseconds(150));
  const uint64_t host = AudioGetCurrentHostTime();
  ASSERT_EQ(callDirectly(source.get(), list, host), noErr);

  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  // 480 frames of 2 float channels, 8 bytes each.
  EXPECT_EQ(packets[0].bytes.size(), 480u * 8u);
  EXPECT_EQ(packets[1].bytes.size(), 0u);
  EXPECT_EQ(packets[0].timestamp, packets[1].timestamp);
  std::lock_guard lock(levelMutex);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels[0], 20 * std::log10(0.5), 0.01);  // a constant: its own level, silence not metered
}

// Stepping the aggregate runs the I/O procedure once per step; a peak near 0.5 shows that the
// other apps' sine reaches the sink at full strength.
TEST_F(CaptureCallback, BuffersFromTheDeviceCarryTheTapsAudio) {
  coreaudio_sim::SignalSpec other;
  other.kind = coreaudio_sim::SignalSpec::Kind::Sine;
  other.frequency = 1000;
  other.amplitude = 0.5;
  coreaudio_sim::setOtherAppAudio(other);
  auto source = startSource();
  ASSERT_EQ(coreaudio_sim::step(aggregate.id, 2), 2);
  const auto packets = sink->packets();
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_EQ(packets[0].bytes.size(), 512u * 8u);
  float peak = 0;
  // Samples are copied out with memcpy so that the packet bytes never need to be float-aligned.
  for (size_t i = 0; i < 512 * 2; ++i) {
    float v;
    std::memcpy(&v, packets[0].bytes.data() + i * 4, 4);
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  EXPECT_GT(packets[1].timestamp, packets[0].timestamp);
}

// expectedStatus is what the finish callback receives; expectedError is matched against error log
// lines and expectedReport against the single sent event.
struct SinkFailureCase {
  const char* name;
  std::function<void()> thrower;
  int expectedStatus;
  const char* expectedError;
  const char* expectedReport;
};

class SinkFailure : public CaptureCallback, public ::testing::WithParamInterface<SinkFailureCase> {};

TEST_P(SinkFailure, HaltsCaptureWithTheMatchingStatus) {
  const SinkFailureCase& c = GetParam();
  LogCapture logs;
  auto source = startSource();
  sink->throwOnPush(c.thrower);
  DirectBuffer buffer(512);
  EXPECT_EQ(callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime()), kWhat);
  EXPECT_EQ(finishes.statuses(), std::vector<int>{c.expectedStatus});
  EXPECT_TRUE(logs.contains(el::Level::Error, c.expectedError)) << c.expectedError;
  const auto events = sentry_sim::events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(has(events[0], c.expectedReport)) << events[0];

  // Halted: later calls return at once, and the device goes on running.
  sink->throwOnPush({});
  // Even with the thrower cleared, nothing reaches the sink and no second status arrives, so the
  // halt lasts for the rest of the run.
  EXPECT_EQ(callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime()), noErr);
  EXPECT_EQ(coreaudio_sim::step(aggregate.id, 2), 2);
  EXPECT_EQ(sink->packetCount(), 0u);
  EXPECT_EQ(finishes.statuses().size(), 1u);
}

// A disk-full error maps to 512, a file I/O error to 513, and anything else to 2; only the I/O
// report adds the errno text. The x delimiter is needed because that text contains )".
INSTANTIATE_TEST_SUITE_P(
    Cases, SinkFailure,
    ::testing::Values(
        SinkFailureCase{"DiskFull", [] { throw FileWriteDiskFullError("/x/chunk.wav", "write data"); }, 512,
                        "Disk full in audioCaptureCallback: FileWriteDiskFullError: write data - No space left on "
                        "device",
                        R"("value":"FileWriteDiskFullError: write data - No space left on device")"},
        SinkFailureCase{"FileIO", [] { throw FileWriteIOError("/x/chunk.wav", 5, "Input/output error", "rename"); },
                        513, "File I/O error in audioCaptureCallback: FileWriteIOError: rename, errno: 5",
                        R"x("value":"FileWriteIOError: rename, errno: 5 (Input/output error)")x"},
        SinkFailureCase{"OtherException", [] { throw std::logic_error("resampler broke"); }, 2,
                        "Exception in audioCaptureCallback: resampler broke", R"("value":"resampler broke")"},
        SinkFailureCase{"NotAnException", [] { throw 42; }, 2, "Unknown error in audioCaptureCallback",
                        R"("message":"Unknown exception in audioCaptureCallback")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureCallback, BuffersBeforeTheStartOrAfterTheStopArePushedNowhere) {
  auto source = makeSource();
  source->config();
  DirectBuffer buffer(512);
  // Before the start: the call is counted and stamped but nothing goes downstream.
  EXPECT_EQ(callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime()), noErr);
  EXPECT_EQ(sink->packetCount(), 0u);
  source->start();
  EXPECT_EQ(callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime()), noErr);
  EXPECT_EQ(sink->packetCount(), 1u);
  // After stop, calls again push nothing.
  source->stop();
  EXPECT_EQ(callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime()), noErr);
  EXPECT_EQ(sink->packetCount(), 1u);
}

TEST_F(CaptureCallback, VerboseModeLogsEveryStepOfACall) {
  LogCapture logs;
  auto source = startSource();
  g_gbLogSysAudioEx = true;
  DirectBuffer buffer(512);
  callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime());
  callDirectly(source.get(), nullptr, AudioGetCurrentHostTime());
  g_gbLogSysAudioEx = false;
  callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime());
  size_t entries = 0;
  // find matches by prefix, so it also returns the "before push" and "pushed" lines; the equality
  // check counts only the bare entry line, one per verbose call.
  for (const std::string& line : logs.find(el::Level::Info, "audioCaptureCallback"))
    entries += line == "audioCaptureCallback";
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(logs.count(el::Level::Info, "getAlignedSystemTimeFromHostTime: "), 2u);
  // The null-input call pushes nothing, so only one call logs these two lines, and the third,
  // quiet call still pushes its packet.
  EXPECT_EQ(logs.count(el::Level::Info, "audioCaptureCallback before push"), 1u);
  EXPECT_EQ(logs.count(el::Level::Info, "audioCaptureCallback pushed"), 1u);
  EXPECT_EQ(logs.count(el::Level::Warning, "audioCaptureCallback fired with null inInputData"), 1u);
  EXPECT_EQ(sink->packetCount(), 2u);
}

// value is what NORVA_AUDIO_IOPROC_DELAY_MS is set to; expectedMs is the sleep expected on each
// call.
struct DelayCase {
  const char* name;
  const char* value;  // nullptr: not set
  int expectedMs;
};

class EmulatedDelay : public ::testing::TestWithParam<DelayCase> {};

// The variable is read once per process, so each case runs in a process of its own; the source
// needs no device for it (and the child leaves no folder behind).
TEST_P(EmulatedDelay, EveryCallSleepsFirstWhenTheVariableAsksForIt) {
  // The threadsafe style re-runs the test binary for the child, so each case reads the variable in
  // a process that has not read it before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DelayCase& c = GetParam();
  const auto child = [&c] {
    if (c.value)
      ::setenv("NORVA_AUDIO_IOPROC_DELAY_MS", c.value, 1);
    else
      ::unsetenv("NORVA_AUDIO_IOPROC_DELAY_MS");
    ReporterSentry reporter;
    GlobalObjects globals{&reporter, 2, std::wstring()};
    auto clock = std::make_shared<TestClock>();
    auto source = std::make_shared<SystemAudioSourceCoreTaps>(
        nullptr, globals, false, [](float) {}, clock);
    DirectBuffer buffer(64);
    callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime());
    ::setenv("NORVA_AUDIO_IOPROC_DELAY_MS", "7", 1);  // too late: read once
    callDirectly(source.get(), &buffer.list, AudioGetCurrentHostTime());
    const auto sleeps = clock->sleeps();
    // Unset, zero, negative or non-numeric values must record no sleeps; "25" must record exactly
    // two 25 ms sleeps, one per call.
    const bool asExpected = c.expectedMs == 0 ? sleeps.empty()
                                              : sleeps == std::vector<std::chrono::milliseconds>(
                                                              2, std::chrono::milliseconds(c.expectedMs));
    // _Exit skips destructors and exit handlers, so the exit code alone carries the result; the
    // empty pattern accepts any standard error output.
    std::_Exit(asExpected ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatedDelay,
                         ::testing::Values(DelayCase{"Unset", nullptr, 0}, DelayCase{"Zero", "0", 0},
                                           DelayCase{"Negative", "-5", 0}, DelayCase{"NotANumber", "slow", 0},
                                           DelayCase{"TwentyFive", "25", 25}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
