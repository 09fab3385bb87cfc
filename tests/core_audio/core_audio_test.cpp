// Device helpers (validity, enumeration, default capture device, latency, audio units) and the
// level meter, against the simulated machine.
#include <AudioToolbox/AudioUnit.h>
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "AudioBufferListHolder.h"
#include "AudioDeviceEnumeratorMac.h"
#include "AudioDeviceUtils.h"
#include "AudioUnitUtils.h"
#include "PowerMeter.h"

// Defines easylogging++'s storage once for this test binary; the info, warning and error lines
// searched for below pass through it.
INITIALIZE_EASYLOGGINGPP

namespace sim = coreaudio_sim;
using norva_meetings::AudioDeviceEnumeratorMac;

namespace {

// Every device made here has one input channel unless told otherwise, and its name is its uid plus
// " name", which the enumeration test relies on.
sim::DeviceSpec device(const std::string& uid, UInt32 inputChannels = 1) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid + " name";
  d.input.channels = inputChannels;
  return d;
}

// Each test starts on an empty simulated machine and counts live CF objects at the start, so
// teardown can check that every string read was released.
class CoreAudioHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset(sim::Machine::Empty);
    cfBase_ = sim::counters().cfObjects;
  }
  void TearDown() override {
    EXPECT_EQ(sim::counters().cfObjects, cfBase_);  // every CFString read was released
    sim::reset(sim::Machine::Empty);
  }
  int64_t cfBase_ = 0;
  test_support::QuietLogs quiet_;
  test_support::LogCapture logs_;
};

TEST_F(CoreAudioHelpersTest, CaptureDeviceValidity) {
  struct Case {
    const char* uid;
    bool valid;
  };
  sim::DeviceSpec hidden = device("hidden");
  hidden.hidden = true;
  sim::DeviceSpec aggregate = device("aggregate");
  aggregate.classId = kAudioAggregateDeviceClassID;
  sim::DeviceSpec virtualDevice = device("virtual");
  virtualDevice.transport = kAudioDeviceTransportTypeVirtual;
  sim::DeviceSpec outputOnly = device("output-only", 0);
  outputOnly.output.channels = 2;
  sim::DeviceSpec bluetooth = device("bluetooth");
  bluetooth.transport = kAudioDeviceTransportTypeBluetooth;
  // All devices are added before any failure is scripted, so the failures can target device ids
  // that already exist.
  for (auto& spec :
       {hidden, aggregate, virtualDevice, outputOnly, bluetooth, device("unreadable"), device("no-streams")})
    sim::addDevice(spec);
  // Failed hidden, class and transport reads do not disqualify a device; a failed stream query does.
  for (UInt32 selector :
       {kAudioDevicePropertyDeviceIsHidden, kAudioObjectPropertyClass, kAudioDevicePropertyTransportType})
    sim::failCall(
        {"AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, sim::deviceId("unreadable"), selector});
  // Failing the size query for the stream list is enough to make a device invalid even though it
  // has an input channel.
  sim::failCall({"AudioObjectGetPropertyDataSize", kAudioHardwareUnknownPropertyError, -1, sim::deviceId("no-streams"),
                 kAudioDevicePropertyStreams});

  // Hidden, aggregate, virtual and output-only devices are rejected, Bluetooth is accepted, and
  // "unreadable" stays valid because its failed hidden, class and transport reads are ignored.
  const Case cases[] = {{"hidden", false},   {"aggregate", false}, {"virtual", false},   {"output-only", false},
                        {"bluetooth", true}, {"unreadable", true}, {"no-streams", false}};
  AudioDeviceEnumeratorMac enumerator;
  for (const Case& c : cases) EXPECT_EQ(enumerator.IsValidCaptureDevice(sim::deviceId(c.uid)), c.valid) << c.uid;
  // Id 0 is not a device and is rejected.
  EXPECT_FALSE(enumerator.IsValidCaptureDevice(0));
}

TEST_F(CoreAudioHelpersTest, EnumerationVisitsValidDevicesInListOrderAndStopsOnFalse) {
  sim::addDevice(device("first"));
  sim::DeviceSpec hidden = device("hidden");
  hidden.hidden = true;
  sim::addDevice(hidden);
  sim::addDevice(device("second"));
  AudioDeviceEnumeratorMac enumerator;
  std::vector<std::string> seen;
  EXPECT_TRUE(enumerator.EnumerateCapture(
      [&](uint32_t id, const std::string& uid, const std::string& name) {
        EXPECT_EQ(id, sim::deviceId(uid));
        EXPECT_EQ(name, uid + " name");
        seen.push_back(uid);
        return true;
      },
      false));
  // The hidden device in the middle is skipped and the others come in the order they were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  seen.clear();
  EXPECT_TRUE(enumerator.EnumerateCapture(
      [&](uint32_t, const std::string& uid, const std::string&) {
        seen.push_back(uid);
        // Returning false stops after the first device, and EnumerateCapture still reports
        // success.
        return false;
      },
      false));
  EXPECT_EQ(seen.size(), 1u);

  // A name that cannot be read is visited with an empty name.
  sim::failCall({"AudioObjectGetPropertyData", -50, -1, sim::deviceId("second"), kAudioObjectPropertyName});
  std::vector<std::string> names;
  enumerator.EnumerateCapture(
      [&](uint32_t, const std::string&, const std::string& name) {
        names.push_back(name);
        return true;
      },
      false);
  // The device whose name read fails is still visited, with an empty name, instead of being
  // skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"first name", ""}));

  // When the device list itself cannot be read, enumeration returns false without calling the
  // visitor.
  sim::failCall({"AudioObjectGetPropertyDataSize", -50, 1, kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
  bool visited = false;
  EXPECT_FALSE(enumerator.EnumerateCapture(
      [&](uint32_t, const std::string&, const std::string&) {
        visited = true;
        return true;
      },
      false));
  EXPECT_FALSE(visited);
  // On a machine with no devices enumeration also returns false, even though nothing failed.
  sim::reset(sim::Machine::Empty);
  EXPECT_FALSE(
      enumerator.EnumerateCapture([](uint32_t, const std::string&, const std::string&) { return true; }, false));
}

TEST_F(CoreAudioHelpersTest, DefaultCaptureDeviceFallsBackToTheFirstValidOne) {
  sim::addDevice(device("first"));
  sim::DeviceSpec aggregate = device("aggregate");
  aggregate.classId = kAudioAggregateDeviceClassID;
  sim::addDevice(aggregate);
  sim::addDevice(device("second"));
  AudioDeviceEnumeratorMac enumerator;

  sim::setDefaultInput("second");
  // A valid default input is returned as is, even though another valid device comes earlier in the
  // list.
  EXPECT_EQ(enumerator.GetDefaultCaptureChecked(), sim::deviceId("second"));  // not first in the list
  sim::setDefaultInput("aggregate");
  // The aggregate default is not a valid capture device, so the first valid device in list order
  // is returned instead.
  EXPECT_EQ(enumerator.GetDefaultCaptureChecked(), sim::deviceId("first"));
  sim::failCall(
      {"AudioObjectGetPropertyData", -50, 1, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice});
  // A failed read of the default gives 0 even though valid devices exist; the fallback only covers
  // an invalid default.
  EXPECT_EQ(enumerator.GetDefaultCaptureChecked(), 0u);  // an unreadable default stops the search
  sim::removeDevice("first");
  sim::removeDevice("second");
  sim::setDefaultInput("aggregate");
  // With only the aggregate left there is nothing to fall back to, so the result is 0.
  EXPECT_EQ(enumerator.GetDefaultCaptureChecked(), 0u);
}

TEST_F(CoreAudioHelpersTest, UidAndNameReadsFailOnUnreadableOrOverlongTexts) {
  AudioObjectID id = sim::addDevice(device("mic-uid"));
  AudioDeviceEnumeratorMac enumerator;
  std::string out = "unchanged";
  EXPECT_TRUE(enumerator.GetDeviceUID(id, out));
  EXPECT_EQ(out, "mic-uid");

  sim::renameDevice("mic-uid", std::string(511, 'n'));
  EXPECT_TRUE(enumerator.GetDeviceName(id, out));
  EXPECT_EQ(out.size(), 511u);
  out = "unchanged";
  // The name is read into a 512-byte buffer, so 511 characters fit with the NUL and 512 do not; on
  // failure the output is left as it was.
  sim::renameDevice("mic-uid", std::string(512, 'n'));  // no room for the terminating NUL
  EXPECT_FALSE(enumerator.GetDeviceName(id, out));
  EXPECT_EQ(out, "unchanged");
  sim::failCall({"AudioObjectGetPropertyData", -50, 1, id, kAudioDevicePropertyDeviceUID});
  EXPECT_FALSE(enumerator.GetDeviceUID(id, out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(CoreAudioHelpersTest, LatencyAddsBufferLatencySafetyOffsetAndStreamLatency) {
  sim::DeviceSpec spec = device("m");
  spec.bufferFrames = 512;
  spec.input.latencyFrames = 100;
  spec.input.safetyOffsetFrames = 32;
  spec.input.streamLatencyFrames = 16;
  spec.output = spec.input;
  spec.output.latencyFrames = 0;
  AudioObjectID id = sim::addDevice(spec);
  // Input side: 512 + 100 + 32 + 16 = 660 frames; at 48000 Hz that is 0.01375 s, or 137500 in
  // 100-ns units. The output side has latency 0, so it gets 560 frames.
  EXPECT_DOUBLE_EQ(norva_meetings::AudioDeviceUtils::getDeviceLatency(id, true), 137500.0);
  EXPECT_DOUBLE_EQ(norva_meetings::AudioDeviceUtils::getDeviceLatency(id, false), 560.0 / 48000 * 1e7);
  EXPECT_EQ(logs_
                .find(el::Level::Info,
                      "Microphone Delay: 137500 100 ns\nBuffer Size Frames: 512\nLatency Frames: "
                      "100\nSafety Offset Frames: 32\nStream Latency Frames: 16\nSample Rate: 48000\n")
                .size(),
            1u);

  // A failed frame read counts as 0; a failed rate read gives a delay that is visibly not finite.
  sim::failCall({"AudioObjectGetPropertyData", -50, 1, id, kAudioDevicePropertyLatency});
  // With the latency read failing it counts as 0, so the input side drops to the output side's 560
  // frames.
  EXPECT_DOUBLE_EQ(norva_meetings::AudioDeviceUtils::getDeviceLatency(id, true), 560.0 / 48000 * 1e7);
  sim::failCall({"AudioObjectGetPropertyData", -50, 1, id, kAudioDevicePropertyNominalSampleRate});
  EXPECT_FALSE(std::isfinite(norva_meetings::AudioDeviceUtils::getDeviceLatency(id, true)));
}

TEST_F(CoreAudioHelpersTest, AudioUnitHelpersSetFormatsAndIOSides) {
  using norva_meetings::AudioUnitUtils;
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioUnitUtils::createAudioUnit(unit, kAudioUnitType_Output, kAudioUnitSubType_HALOutput), noErr);
  struct Case {
    UInt32 channels, bits, bytesPerFrame;
  };
  // Bytes per frame is channels times bits / 8: 2 × 4 = 8, 1 × 2 = 2 and 3 × 3 = 9, so 24-bit
  // samples are packed in three bytes.
  for (const Case& c : {Case{2, 32, 8}, Case{1, 16, 2}, Case{3, 24, 9}}) {
    ASSERT_EQ(AudioUnitUtils::configureAudioFormat(unit, 44100, c.channels, c.bits, 12, kAudioUnitScope_Output, 1),
              noErr);
    // The stream format is the last property set on the unit, and its raw bytes are checked field
    // by field.
    auto sets = sim::unitPropertySets(unit);
    AudioStreamBasicDescription f;
    ASSERT_EQ(sets.back().data.size(), sizeof f);
    std::memcpy(&f, sets.back().data.data(), sizeof f);
    EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(f.mBytesPerPacket, c.bytesPerFrame);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
    // The flags argument, 12 here, is passed through unchanged.
    EXPECT_EQ(f.mFormatFlags, 12u);
    EXPECT_EQ(sets.back().scope, kAudioUnitScope_Output);
    EXPECT_EQ(sets.back().element, 1u);
  }
  EXPECT_EQ(AudioUnitUtils::configureIO(unit, true, false, false), noErr);
  AudioComponentInstanceDispose(unit);

  // The default output unit has no input side: tolerated, the output side is still set.
  ASSERT_EQ(AudioUnitUtils::createAudioUnit(unit, kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput), noErr);
  // The default output unit rejects the input-side property with -10879; the call returns that
  // status but still sets the output side, giving two property sets.
  EXPECT_EQ(AudioUnitUtils::configureIO(unit, false, true, true), kAudioUnitErr_InvalidProperty);
  auto sets = sim::unitPropertySets(unit);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].scope, kAudioUnitScope_Output);
  EXPECT_EQ(logs_.find(el::Level::Warning, "Failed to configure input on Audio Unit, status: -10879").size(), 1u);
  // With the last argument false the same failure throws instead; the message shows the status
  // both as unsigned hex (0xffffd581 is -10879 in 32 bits) and in decimal.
  try {
    AudioUnitUtils::configureIO(unit, false, true, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to configure input on Audio Unit OSStatus failed: 0xffffd581, -10879");
  }
  AudioComponentInstanceDispose(unit);

  try {
    // A subtype with no matching component throws and also logs an error naming the file.
    AudioUnitUtils::createAudioUnit(unit, kAudioUnitType_Output, CoreAudioFourCC("none"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Condition check failed: Failed to find Audio Unit component");
  }
  EXPECT_EQ(logs_.find(el::Level::Error, "Failed to find Audio Unit component in file ").size(), 1u);
}

TEST(AudioBufferListHolderTest, MovesOwnershipAndLeavesTheSourceEmpty) {
  using norva_meetings::AudioBufferListHolder;
  // 8 bytes of header plus two 16-byte AudioBuffer entries, room for a list of two buffers.
  AudioBufferListHolder a(8 + 16 * 2);
  AudioBufferList* block = a.get();
  block->mNumberBuffers = 2;
  AudioBufferListHolder b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), block);
  AudioBufferListHolder c(24);
  c = std::move(b);  // frees c's own block (ASan would see a leak otherwise)
  EXPECT_EQ(c.get(), block);
  EXPECT_EQ(b.get(), nullptr);
  // Moving an object into itself must keep its block rather than free it.
  auto& self = c;
  c = std::move(self);
  EXPECT_EQ(c.get(), block);
}

// ---- level meter ---------------------------------------------------------------------------

struct FakeClock {
  // Starts at the clock's epoch; tests move it forward by hand, so report timing does not depend
  // on real time.
  std::chrono::steady_clock::time_point now{};
  void advanceMs(int ms) { now += std::chrono::milliseconds(ms); }
};

struct Meter {
  FakeClock clock;
  std::vector<float> reports;
  // Each reported level is appended to reports, and the meter reads its time from the fake clock.
  norva_meetings::PowerMeter meter{[this](float v) { reports.push_back(v); }, [this] { return clock.now; }};
  void feed(const std::vector<float>& samples, size_t channels = 1) {
    meter.processInternal(samples.data(), samples.size(), channels, 1.0f);
  }
};

// One period every 48 samples, so 480 samples hold exactly ten periods and the RMS is amplitude /
// √2, about -3.01 dB at full scale.
std::vector<float> sine(size_t n, float amplitude) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(2.0f * 3.14159265f * static_cast<float>(i) / 48.0f);
  return s;
}

TEST(PowerMeterTest, LevelsInDecibels) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    size_t channels;
    float db;
  };
  // Interleaved stereo with ±1 on the left and 0 on the right, which meters about 6 dB below full
  // scale.
  std::vector<float> leftOnly(960);
  for (size_t i = 0; i < leftOnly.size(); i += 2) leftOnly[i] = (i / 2) % 2 ? 1.0f : -1.0f;
  std::vector<float> square(480);
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  // Silence reads -80 dB, that is 20·log10(1e-4), and NaN or infinite samples read as silence
  // rather than spreading into the level.
  const Case cases[] = {
      {"silence", std::vector<float>(480, 0.0f), 1, -80.0f},
      {"full-scale square", square, 1, 0.0f},
      {"full-scale sine", sine(480, 1.0f), 1, -3.0103f},
      {"stereo, left channel only", leftOnly, 2, 20.0f * std::log10((1.0f + 1e-4f) / 2.0f)},
      {"NaN samples", std::vector<float>(480, NAN), 1, -80.0f},
      {"infinite samples", std::vector<float>(480, INFINITY), 1, -80.0f},
  };
  for (const Case& c : cases) {
    Meter m;
    // Advancing 100 ms first lets the single buffer produce a report right away.
    m.clock.advanceMs(100);
    m.feed(c.samples, c.channels);
    ASSERT_EQ(m.reports.size(), 1u) << c.name;
    EXPECT_NEAR(m.reports[0], c.db, 0.01) << c.name;
  }
}

TEST(PowerMeterTest, ReportsTheMeanOfTheLast101MsAtMostEvery100Ms) {
  Meter m;
  std::vector<float> loud(480, 1.0f), quiet(480, 0.0f);
  // Five buffers at 0 dB and five at -80 dB report -40 dB at t = 100 ms, the mean of the dB values
  // in the window, and nothing before then.
  for (int t = 10; t <= 100; t += 10) {  // buffers every 10 ms: five at 0 dB, then five at -80 dB
    m.clock.advanceMs(10);
    m.feed(t <= 50 ? loud : quiet);
    if (t < 100) {
      EXPECT_TRUE(m.reports.empty()) << t;
    }
  }
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_NEAR(m.reports[0], -40.0f, 1e-4);
  // Until t = 190 less than 100 ms has passed since the last report, so none is made; the report
  // at t = 200 sees only quiet buffers in its window.
  for (int t = 110; t <= 190; t += 10) {
    m.clock.advanceMs(10);
    m.feed(quiet);
  }
  EXPECT_EQ(m.reports.size(), 1u);
  m.clock.advanceMs(10);
  m.feed(quiet);
  ASSERT_EQ(m.reports.size(), 2u);
  EXPECT_NEAR(m.reports[1], -80.0f, 1e-4);

  // After a gap of more than 101 ms only the new buffer is in the window.
  m.clock.advanceMs(150);
  m.feed(loud);
  ASSERT_EQ(m.reports.size(), 3u);
  EXPECT_NEAR(m.reports[2], 0.0f, 1e-4);
}

TEST(PowerMeterTest, EmptyBuffersAreSkipped) {
  Meter m;
  m.clock.advanceMs(200);
  // A null pointer, zero samples, and one sample for two channels are each skipped without a
  // report, even though 200 ms have passed.
  m.meter.processInternal(nullptr, 0, 1, 1.0f);
  std::vector<float> one(1, 0.5f);
  m.meter.processInternal(one.data(), 0, 1, 1.0f);
  m.meter.processInternal(one.data(), 1, 2, 1.0f);  // less than one frame of two channels
  EXPECT_TRUE(m.reports.empty());
  m.feed(std::vector<float>(480, 0.0f));
  ASSERT_EQ(m.reports.size(), 1u);
  // The first real buffer reports -80 dB, so the skipped calls added nothing to the window.
  EXPECT_NEAR(m.reports[0], -80.0f, 1e-4);  // the skipped buffers left nothing in the window
}

// Without an observer the level goes to standard output, but only where the log lines go there too:
// an addon whose host passed logToStdout false prints nothing, and keeps the levels out of its log.
TEST(PowerMeterTest, WithoutAnObserverTheLevelGoesToStandardOutputWhereTheLogsGo) {
  for (const bool logsToStdout : {true, false}) {
    SCOPED_TRACE(logsToStdout);
    test_support::LogsToStandardOutput logs(logsToStdout);
    test_support::LogCapture captured;
    FakeClock clock;
    // A null observer sends the level to standard output instead of to a callback.
    norva_meetings::PowerMeter meter(nullptr, [&] { return clock.now; });
    clock.advanceMs(100);
    std::vector<float> silence(480, 0.0f);
    testing::internal::CaptureStdout();
    meter.processInternal(silence.data(), silence.size(), 1, 1.0f);
    // The level is printed only when log lines go to standard output too.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), logsToStdout ? "POWER: -80\n" : "");
    // In both settings the level never reaches the captured log lines.
    EXPECT_TRUE(captured.lines().empty());
  }
}

}  // namespace
