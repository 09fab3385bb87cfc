// Which device the microphone source captures from, which unit it opens and in what client format.
#include <Foundation/NSProcessInfo.h>

#include <cstring>
#include <optional>

#include "mic_test_support.h"

using namespace norva_meetings;
using mic_test::microphone;

namespace {

struct ChoiceCase {
  const char* name;
  // Devices in system list order; "default" names the default input ("" for none).
  std::vector<coreaudio_sim::DeviceSpec> devices;
  const char* defaultUid;
  const char* requestedUid;
  const char* expectedUid;
  // Whether config reports and logs the source as following the default input. It is false only in
  // ExplicitUid, where the requested UID is used, and true in every case that ends on the default
  // or on the first valid device.
  bool expectedTracking;
  // Set only when a non-empty requested UID is missing or rejected, so config must log the
  // fall-back warning.
  bool expectFallbackWarning;
  const char* rejection = "";  // what the validity test logs about the requested device
};

// A microphone marked hidden, which the validity test rejects with "is hidden".
coreaudio_sim::DeviceSpec hidden(const std::string& uid) {
  auto d = microphone(uid);
  d.hidden = true;
  return d;
}
// The same microphone with the aggregate class ID. It is rejected as "is aggregate", and it is
// passed over when it is the default.
coreaudio_sim::DeviceSpec aggregate(const std::string& uid) {
  auto d = microphone(uid);
  d.classId = kAudioAggregateDeviceClassID;
  return d;
}
// A microphone with the virtual transport type, rejected as "is virtual".
coreaudio_sim::DeviceSpec virtualDevice(const std::string& uid) {
  auto d = microphone(uid);
  d.transport = kAudioDeviceTransportTypeVirtual;
  return d;
}
// Only two output channels are set here, and the table expects this device to be rejected with
// "has no input streams". Its name is the bare UID, unlike a device built by microphone().
coreaudio_sim::DeviceSpec speakers(const std::string& uid) {
  coreaudio_sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid;
  d.output.channels = 2;
  return d;
}

// Fixture for the single-scenario tests below. It adds nothing to mic_test::MicrophoneTest.
class SourceSetup : public mic_test::MicrophoneTest {};

class DeviceChoice : public mic_test::MicrophoneTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Builds the case's machine and runs config once. It checks the chosen device three ways: the
// active-device log line, the callback report, and the device the unit is bound to.
TEST_P(DeviceChoice, PicksTheDeviceAndLogsTheActiveLine) {
  const ChoiceCase& c = GetParam();
  for (const auto& d : c.devices) coreaudio_sim::addDevice(d);
  coreaudio_sim::setDefaultInput(c.defaultUid);
  mic_test::LogCapture logs;

  std::vector<std::tuple<std::string, std::string, bool>> told;
  // The second callback records each device report, and exactly one report must arrive per config.
  auto source = makeSource([](float) {}, [&](const std::string& uid, const std::string& name,
                                             bool tracking) { told.emplace_back(uid, name, tracking); });
  source->config(c.requestedUid);

  // Example: ExplicitUid expects "### ACTIVE AUDIO DEVICE:usb (TRACKING_DEFAULT: FALSE)", with no
  // space after the colon.
  const std::string expected = std::string("### ACTIVE AUDIO DEVICE:") + c.expectedUid +
                               " (TRACKING_DEFAULT: " + (c.expectedTracking ? "TRUE" : "FALSE") + ")";
  EXPECT_EQ(logs.count(el::Level::Info, expected), 1u) << expected;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<0>(told[0]), c.expectedUid);
  // Every expected device in the table comes from microphone(), and the report must carry its
  // name, the UID followed by " name".
  EXPECT_EQ(std::get<1>(told[0]), std::string(c.expectedUid) + " name");
  EXPECT_EQ(std::get<2>(told[0]), c.expectedTracking);
  const std::string warning =
      std::string("Audio device with UID '") + c.requestedUid + "' not found. Falling back to default input device.";
  // Checked both ways: the warning must appear in the fall-back cases and must be absent in all
  // others.
  EXPECT_EQ(logs.contains(el::Level::Warning, warning), c.expectFallbackWarning);
  // An empty requested UID gets its own info line instead of the warning. A non-empty UID that was
  // accepted gets the "Using audio device" line instead.
  if (!*c.requestedUid) {
    EXPECT_EQ(logs.count(el::Level::Info,
                         "Audio device to capture from, not specified. Falling back to default input device."),
              1u);
  } else if (!c.expectFallbackWarning) {
    EXPECT_EQ(logs.count(el::Level::Info, std::string("Using audio device  with UID: ") + c.requestedUid), 1u);
  }
  // The rejection line is built around the requested device's numeric ID, e.g. "Device <id> is
  // hidden, skipping".
  if (*c.rejection) {
    const std::string line =
        "Device " + std::to_string(coreaudio_sim::deviceId(c.requestedUid)) + " " + c.rejection + ", skipping";
    EXPECT_TRUE(logs.contains(el::Level::Info, line)) << line;
  }
  // The name comes first, then the UID in brackets, e.g. "Starting capture from device id: <id>.
  // Name: mic name[mic]".
  const std::string starting =
      "Starting capture from device id: " + std::to_string(coreaudio_sim::deviceId(c.expectedUid)) +
      ". Name: " + c.expectedUid + " name[" + c.expectedUid + "]";
  EXPECT_EQ(logs.count(el::Level::Info, starting), 1u) << starting;

  // The unit is bound to the chosen device.
  const auto units = coreaudio_sim::units();
  // Config must leave exactly one audio unit.
  ASSERT_EQ(units.size(), 1u);
  bool boundToChosen = false;
  // Scans every property set on that unit. Each current-device set overwrites the result of an
  // earlier one, so the last binding decides.
  for (const auto& set : coreaudio_sim::unitPropertySets(units[0].unit)) {
    if (set.id != kAudioOutputUnitProperty_CurrentDevice) continue;
    AudioObjectID bound = 0;
    // The recorded data is a byte buffer, so the ID is copied out rather than read through a cast
    // pointer.
    std::memcpy(&bound, set.data.data(), sizeof(bound));
    boundToChosen = bound == coreaudio_sim::deviceId(c.expectedUid);
  }
  EXPECT_TRUE(boundToChosen);
}

// Test names come from each case's name field through the final lambda. In
// AggregateDefaultGivesFirstValid, the aggregate default and the output-only device are passed
// over in list order, so mic1 wins over mic2 while tracking stays true.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceChoice,
    ::testing::Values(
        ChoiceCase{
            "EmptyUidFollowsDefault", {microphone("first"), microphone("second")}, "second", "", "second", true, false},
        ChoiceCase{"ExplicitUid", {microphone("first"), microphone("usb")}, "first", "usb", "usb", false, false},
        ChoiceCase{
            "UnknownUidFallsBack", {microphone("first"), microphone("second")}, "second", "gone", "second", true, true},
        ChoiceCase{"HiddenUidFallsBack",
                   {hidden("secret"), microphone("mic")},
                   "mic",
                   "secret",
                   "mic",
                   true,
                   true,
                   "is hidden"},
        ChoiceCase{"AggregateUidFallsBack",
                   {aggregate("agg"), microphone("mic")},
                   "mic",
                   "agg",
                   "mic",
                   true,
                   true,
                   "is aggregate"},
        ChoiceCase{"VirtualUidFallsBack",
                   {virtualDevice("loop"), microphone("mic")},
                   "mic",
                   "loop",
                   "mic",
                   true,
                   true,
                   "is virtual"},
        ChoiceCase{"OutputOnlyUidFallsBack",
                   {speakers("spk"), microphone("mic")},
                   "mic",
                   "spk",
                   "mic",
                   true,
                   true,
                   "has no input streams"},
        ChoiceCase{"AggregateDefaultGivesFirstValid",
                   {aggregate("agg"), speakers("spk"), microphone("mic1"), microphone("mic2")},
                   "agg",
                   "",
                   "mic1",
                   true,
                   false},
        ChoiceCase{"NoDefaultGivesFirstValid", {hidden("secret"), microphone("mic1")}, "", "", "mic1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With only an aggregate default and an output-only device there is nothing valid to fall back to.
// Config must therefore throw NoValidDeviceError instead of returning.
TEST_F(SourceSetup, NoUsableDeviceThrowsNoValidDeviceError) {
  coreaudio_sim::addDevice(aggregate("agg"));
  coreaudio_sim::addDevice(speakers("spk"));
  coreaudio_sim::setDefaultInput("agg");
  auto source = makeSource();
  try {
    source->config("");
    // Reached only if config returns normally.
    FAIL() << "config succeeded without a usable device";
  } catch (const NoValidDeviceError& e) {
    EXPECT_STREQ(e.what(), "No valid devices found");
  }
}

// A chosen device whose UID or name cannot be read is still used, under an empty UID and
// "Unknown Device"; the two failures are logged.
TEST_F(SourceSetup, UnreadableUidAndNameOfTheChosenDevice) {
  coreaudio_sim::addDevice(microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  const AudioObjectID id = coreaudio_sim::deviceId("mic");
  // Makes the UID and name property reads of the chosen device fail with an unspecified hardware
  // error. The expectations below show that every such read during config fails.
  coreaudio_sim::failCall(
      {"AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, id, kAudioDevicePropertyDeviceUID});
  coreaudio_sim::failCall(
      {"AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, id, kAudioObjectPropertyName});
  mic_test::LogCapture logs;
  std::vector<std::pair<std::string, std::string>> told;
  auto source = makeSource(
      [](float) {}, [&](const std::string& uid, const std::string& name, bool) { told.emplace_back(uid, name); });
  source->config("");
  // Cleared right after config, so later calls on the device see normal results.
  coreaudio_sim::clearFailures();
  const std::vector<std::string> uidFailures = {"Failed to get device UID for device ID: " + std::to_string(id)};
  EXPECT_EQ(logs.find(el::Level::Error, "Failed to get device UID"), uidFailures);
  // Config reads the name twice and both reads fail, which gives two identical lines. The UID is
  // read once and fails once.
  const std::vector<std::string> nameFailures(2, "Failed to get device name for device ID: " + std::to_string(id));
  EXPECT_EQ(logs.find(el::Level::Error, "Failed to get device name"), nameFailures);
  EXPECT_EQ(logs.count(el::Level::Info,
                       "Starting capture from device id: " + std::to_string(id) + ". Name: Unknown Device[]"),
            1u);
  // With an empty UID, only the space before the bracket is left after the colon.
  EXPECT_EQ(logs.count(el::Level::Info, "### ACTIVE AUDIO DEVICE: (TRACKING_DEFAULT: TRUE)"), 1u);
  // The callback still fires exactly once, with the empty UID and the "Unknown Device" fallback
  // name.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"", "Unknown Device"}}));
}

// One row of UnitAndFormat: the device's input format, whether the device is chosen by UID, and
// the unit type and client format config must produce.
struct FormatCase {
  const char* name;
  UInt32 channels;
  UInt32 bits;
  bool isFloat;
  bool explicitDevice;
  OSType expectedSubType;
  // Compared field by field with the AudioDescription that config returns: sample rate, channels,
  // bits, sample format, block align and average bytes per second.
  AudioDescription expected;
  // The expected mFormatFlags of the client stream format written to the unit.
  UInt32 expectedFlags;
};

class UnitAndFormat : public mic_test::MicrophoneTest, public ::testing::WithParamInterface<FormatCase> {};

// Builds one device with the case's input format and runs config. It then checks the two log
// lines, the returned description and the client format set on the unit.
TEST_P(UnitAndFormat, OpensTheRightUnitWithItsClientFormat) {
  const FormatCase& c = GetParam();
  auto spec = microphone("dev", c.channels);
  spec.input.bitsPerChannel = c.bits;
  spec.input.isFloat = c.isFloat;
  coreaudio_sim::addDevice(spec);
  coreaudio_sim::setDefaultInput("dev");

  mic_test::LogCapture logs;
  auto source = makeSource();
  // Following the default and naming "dev" reach the same device but can open different units. The
  // ArrayDefault rows get VoiceProcessingIO, while ArrayChosenExplicitly24BitInteger gets
  // HALOutput.
  const std::string requested = c.explicitDevice ? "dev" : "";
  const AudioDescription got = source->config(requested);
  // The HALOutput line quotes the requested UID. So StereoDefault, which follows the default,
  // expects "Device '' detected with 2 channels and 48000 Hz."
  const std::string unitLine = c.expectedSubType == kAudioUnitSubType_VoiceProcessingIO
                                   ? "Using VoiceProcessingIO: Default device detected with " +
                                         std::to_string(c.channels) + " channels. Forcing 44100Hz mono."
                                   : "Using HALOutput: Device '" + requested + "' detected with " +
                                         std::to_string(c.channels) + " channels and 48000 Hz.";
  EXPECT_EQ(logs.count(el::Level::Info, unitLine), 1u) << unitLine;
  // This line describes the device's own format at 48000 Hz, not the client format. For
  // ArrayDefaultFloat it logs 3 channels, block align 3*32/8 = 12 and 48000*12 = 576000 bytes per
  // second, while config returns 44100 Hz mono with 176400.
  const std::string properties =
      "Retrieved audio properties: Sample Rate: 48000, Channels: " + std::to_string(c.channels) +
      ", Bits Per Sample: " + std::to_string(c.bits) + ", Block Align: " + std::to_string(c.channels * c.bits / 8) +
      ", Avg Bytes Per Sec: " + std::to_string(48000 * c.channels * c.bits / 8);
  EXPECT_EQ(logs.count(el::Level::Info, properties), 1u) << properties;
  // Worked example: ArrayChosenExplicitly24BitInteger expects block align 3*24/8 = 9 and 48000*9 =
  // 432000 bytes per second.
  EXPECT_EQ(got.sampleRate, c.expected.sampleRate);
  EXPECT_EQ(got.channels, c.expected.channels);
  EXPECT_EQ(got.bitsPerSample, c.expected.bitsPerSample);
  EXPECT_EQ(got.sampleFormat, c.expected.sampleFormat);
  EXPECT_EQ(got.blockAlign, c.expected.blockAlign);
  EXPECT_EQ(got.avgBytesPerSec, c.expected.avgBytesPerSec);

  const auto units = coreaudio_sim::units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].subType, c.expectedSubType);
  // Config must have initialized the unit, not only created it.
  EXPECT_TRUE(units[0].initialized);
  std::optional<AudioStreamBasicDescription> client;
  for (const auto& set : coreaudio_sim::unitPropertySets(units[0].unit)) {
    // The output scope of element 1 is where the input bus hands samples to the client, so this is
    // the format capture delivers. The last matching set wins.
    if (set.id == kAudioUnitProperty_StreamFormat && set.scope == kAudioUnitScope_Output && set.element == 1) {
      AudioStreamBasicDescription f;
      // A size mismatch stops the test here, before memcpy copies the bytes.
      ASSERT_EQ(set.data.size(), sizeof(f));
      std::memcpy(&f, set.data.data(), sizeof(f));
      client = f;
    }
  }
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->mSampleRate, c.expected.sampleRate);
  EXPECT_EQ(client->mChannelsPerFrame, UInt32(c.expected.channels));
  EXPECT_EQ(client->mBitsPerChannel, UInt32(c.expected.bitsPerSample));
  EXPECT_EQ(client->mFormatFlags, c.expectedFlags);
  EXPECT_EQ(client->mBytesPerFrame, UInt32(c.expected.blockAlign));
}

// The two ArrayDefault rows expect identical results although the device formats differ. The
// fourth description value follows the client format: it is 0 with float output and 1 in the two
// integer HALOutput rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnitAndFormat,
    ::testing::Values(
        // A microphone array followed as the default: voice processing, 44.1 kHz mono float.
        FormatCase{"ArrayDefaultFloat",
                   3,
                   32,
                   true,
                   false,
                   kAudioUnitSubType_VoiceProcessingIO,
                   {44100, 1, 32, 0, 4, 176400},
                   9},
        // Voice processing hands out float even when the device itself records integers.
        FormatCase{"ArrayDefaultInteger24",
                   3,
                   24,
                   false,
                   false,
                   kAudioUnitSubType_VoiceProcessingIO,
                   {44100, 1, 32, 0, 4, 176400},
                   9},
        FormatCase{"StereoDefault", 2, 32, true, false, kAudioUnitSubType_HALOutput, {48000, 2, 32, 0, 8, 384000}, 1},
        FormatCase{"ArrayChosenExplicitly24BitInteger",
                   3,
                   24,
                   false,
                   true,
                   kAudioUnitSubType_HALOutput,
                   {48000, 3, 24, 1, 9, 432000},
                   12},
        FormatCase{
            "Mono16BitInteger", 1, 16, false, false, kAudioUnitSubType_HALOutput, {48000, 1, 16, 1, 2, 96000}, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// On the voice-processing unit, AGC must be enabled at every version, while the ducking
// configuration is set only from 14.2 on.
TEST_F(SourceSetup, DuckingIsSwitchedOffFrom14Point2Only) {
  struct Case {
    NSOperatingSystemVersion version;
    bool expectDucking;
  };
  // A three-channel device followed as default, so each config opens VoiceProcessingIO and reaches
  // the ducking step.
  coreaudio_sim::addDevice(microphone("array", 3));
  coreaudio_sim::setDefaultInput("array");
  // 14.1.9 sits just below 14.2 and must not get the ducking property; 14.2.0 and 15.0.0 must.
  for (const Case& c : {Case{{14, 1, 9}, false}, Case{{14, 2, 0}, true}, Case{{15, 0, 0}, true}}) {
    foundation_sim::setOperatingSystemVersion(c.version);
    // Each pass builds a fresh source, and the previous one is destroyed when the loop body ends.
    // That is why units() holds only the current unit.
    auto source = makeSource();
    source->config("");
    const auto units = coreaudio_sim::units();
    ASSERT_EQ(units.size(), 1u);
    std::optional<AUVoiceIOOtherAudioDuckingConfiguration> ducking;
    bool agc = false;
    for (const auto& set : coreaudio_sim::unitPropertySets(units[0].unit)) {
      if (set.id == kAUVoiceIOProperty_OtherAudioDuckingConfiguration) {
        AUVoiceIOOtherAudioDuckingConfiguration value;
        ASSERT_EQ(set.data.size(), sizeof(value));
        std::memcpy(&value, set.data.data(), sizeof(value));
        ducking = value;
      }
      // AGC counts as enabled only when its 4-byte value has 1 in its first byte, i.e. a 32-bit 1
      // stored low byte first.
      if (set.id == kAUVoiceIOProperty_VoiceProcessingEnableAGC) agc = set.data.size() == 4 && set.data[0] == 1;
    }
    EXPECT_TRUE(agc);
    EXPECT_EQ(ducking.has_value(), c.expectDucking) << c.version.majorVersion << "." << c.version.minorVersion;
    if (ducking) {
      EXPECT_FALSE(ducking->mEnableAdvancedDucking);
      // When ducking is set, it must be the non-advanced kind at the lowest level.
      EXPECT_EQ(ducking->mDuckingLevel, UInt32(kAUVoiceIOOtherAudioDuckingLevelMin));
    }
  }
  // Restores the version so later tests do not run under 15.0.0 from the last pass.
  foundation_sim::resetOperatingSystemVersion();
}

// Checks the guards in start and stop. A second start adds no listeners, a stop before start
// leaves the configured unit alone, and a second stop after a real one must not throw.
TEST_F(SourceSetup, StartTwiceStartsOnceAndStopBeforeStartDoesNothing) {
  coreaudio_sim::addDevice(microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  auto source = makeSource();
  source->config("");
  source->stop();  // never started: the unit stays configured
  ASSERT_EQ(coreaudio_sim::units().size(), 1u);
  EXPECT_TRUE(coreaudio_sim::units()[0].initialized);

  source->start();
  // The listener count with capture running, for comparison after the second start.
  const auto listenersRunning = coreaudio_sim::counters().listeners;
  source->start();
  EXPECT_EQ(coreaudio_sim::counters().listeners, listenersRunning);
  // The device delivers two buffers, and the sink must count two packets.
  EXPECT_EQ(coreaudio_sim::step(coreaudio_sim::deviceId("mic"), 2), 2);
  EXPECT_EQ(sink->packetCount(), 2u);

  source->stop();
  // Stop after start brings units and listeners back to the fixture's baseline counts.
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  EXPECT_EQ(coreaudio_sim::counters().listeners, baseline.listeners);
  source->stop();
}

// A source that was configured but never started must not leave its default-input listener behind:
// a later default change would call into the destroyed source.
TEST_F(SourceSetup, DestroyingAConfiguredSourceReleasesItsListenerAndUnit) {
  coreaudio_sim::addDevice(microphone("a"));
  coreaudio_sim::addDevice(microphone("b"));
  coreaudio_sim::setDefaultInput("a");
  {
    auto source = makeSource();
    source->config("");
    // Config alone installs a listener, before any start.
    EXPECT_GT(coreaudio_sim::counters().listeners, baseline.listeners);
  }
  // Once the source is destroyed at the end of the block, the counters are back to baseline.
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  EXPECT_EQ(coreaudio_sim::counters().listeners, baseline.listeners);
  // The default change after destruction must reach no listener, so no finish status is recorded.
  coreaudio_sim::setDefaultInput("b");
  coreaudio_sim::flushNotifications();
  EXPECT_TRUE(finishes.statuses().empty());
}

// A failed config leaves a half-built unit; the destructor still disposes of it.
TEST_F(SourceSetup, FailedConfigLeavesNothingBehind) {
  coreaudio_sim::addDevice(microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  // Config creates the unit but fails when it initializes it.
  coreaudio_sim::failCall({"AudioUnitInitialize", kAudioUnitErr_FailedInitialization});
  {
    auto source = makeSource();
    try {
      source->config("");
      FAIL() << "config succeeded";
    } catch (const std::runtime_error& e) {
      // The message carries the injected status in hex and then in decimal.
      EXPECT_STREQ(e.what(), "Failed to initialize Audio Unit OSStatus failed: 0xffffd585, -10875");
    }
  }
  // The half-built unit has been disposed by the time the block ends and the source is destroyed.
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
}

}  // namespace
