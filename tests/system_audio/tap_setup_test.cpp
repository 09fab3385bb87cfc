// The tap and the private aggregate device: identities, descriptions, the latency clamp, config's
// retries and start's outcomes.
#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "media_pipeline/media_types.h"
#include "system_audio_test_support.h"

using namespace norva_meetings;
using namespace system_audio_test;

namespace {

// Every injected failure in this file returns this status; the tests compare its hexadecimal and
// decimal forms in logs and exceptions.
constexpr OSStatus kWhat = kAudioHardwareUnspecifiedError;  // 'what'

// Null and non-string values give a marker string, so an expectation fails with readable text
// instead of crashing.
std::string stringValue(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<not a string>";
  char text[512] = {};
  CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8);
  return text;
}

// The key string is released right after the lookup. The value follows CoreFoundation's Get rule:
// it is not retained and lives only as long as the dictionary.
CFTypeRef valueOf(CFDictionaryRef dictionary, const char* key) {
  CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(dictionary, name);
  CFRelease(name);
  return value;
}

// Returns an empty string when the name cannot be read. The name property hands back an owned
// CFString, which is released after conversion.
std::string objectName(AudioObjectID object) {
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef name = nullptr;
  UInt32 size = sizeof(name);
  if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &name) != noErr) return "";
  const std::string text = stringValue(name);
  CFRelease(name);
  return text;
}

// The process taps that exist among the objects made since the newest device of the machine.
std::vector<AudioObjectID> taps() {
  // Scans 200 consecutive object ids and keeps those whose class is the tap class; ids with no
  // object fail the read and are skipped.
  std::vector<AudioObjectID> out;
  const std::vector<AudioObjectID> devices = coreaudio_sim::deviceList();
  // The scan starts at the first id in the device list, or at a fixed id when the machine has no
  // devices.
  const AudioObjectID from = devices.empty() ? 40 : devices.front();
  for (AudioObjectID id = from; id < from + 200; ++id) {
    const AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
    AudioClassID classId = 0;
    UInt32 size = sizeof(classId);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &classId) == noErr && classId == kAudioTapClassID)
      out.push_back(id);
  }
  return out;
}

// Each field is checked separately, so a failure names the field. For the {48000, 2, 32, 0, 8,
// 384000} used here: 2 channels × 32 bits = 8-byte blocks, and 48000 × 8 = 384000 bytes per
// second.
void expectDescription(const AudioDescription& d, const AudioDescription& expected) {
  EXPECT_EQ(d.sampleRate, expected.sampleRate);
  EXPECT_EQ(d.channels, expected.channels);
  EXPECT_EQ(d.bitsPerSample, expected.bitsPerSample);
  EXPECT_EQ(d.sampleFormat, expected.sampleFormat);
  EXPECT_EQ(d.blockAlign, expected.blockAlign);
  EXPECT_EQ(d.avgBytesPerSec, expected.avgBytesPerSec);
}

TEST(AggregateDeviceIdentity, EveryCallGetsTheProcessSaltAndTheNextNumber) {
  // The salt is 16 hex digits shared by both identities; each uid and its name carry the same
  // number.
  const AggregateDeviceIdentity first = makeAggregateDeviceIdentity();
  const AggregateDeviceIdentity second = makeAggregateDeviceIdentity();
  const std::regex uid(R"(^com\.norva\.meetings\.AudioCaptureDevice\.([0-9a-f]{16})\.(\d+)$)");
  const std::regex name(R"(^NorvaAudioCaptureDevice ([0-9a-f]{16})\.(\d+)$)");
  std::smatch u1, u2, n1, n2;
  ASSERT_TRUE(std::regex_match(first.uid, u1, uid)) << first.uid;
  ASSERT_TRUE(std::regex_match(second.uid, u2, uid)) << second.uid;
  ASSERT_TRUE(std::regex_match(first.name, n1, name)) << first.name;
  ASSERT_TRUE(std::regex_match(second.name, n2, name)) << second.name;
  EXPECT_EQ(u1[1], u2[1]);
  EXPECT_EQ(u1[1], n1[1]);
  EXPECT_EQ(u1[2], n1[2]);
  // Compared as numbers, so a step from 9 to 10 passes despite the extra digit.
  EXPECT_EQ(std::stoull(u2[2]), std::stoull(u1[2]) + 1);
  EXPECT_EQ(u2[2], n2[2]);
}

TEST(TapDescriptions, TheTapIsAPrivateExclusiveUnmutedStereoMixOfEveryProcess) {
  // An empty process list together with the stereo-global flag makes the tap a mix of every
  // process. A mute behaviour of 0 leaves the tapped audio audible.
  const CATapDescription tap = makeProcessTapDescription("com.example.uid.0");
  EXPECT_EQ(tap.name(), "NorvaAudioCaptureTap com.example.uid.0");
  EXPECT_TRUE(tap.isStereoGlobal());
  EXPECT_TRUE(tap.processes().empty());
  EXPECT_TRUE(tap.isPrivate());
  EXPECT_TRUE(tap.isExclusive());
  EXPECT_EQ(tap.muteBehavior(), 0);
}

TEST(TapDescriptions, TheAggregateDeviceIsPrivateAndCarriesOnlyTheTap) {
  // Taken before the holder's scope and compared after it, so the description and every object it
  // built must be released when the holder goes.
  const int64_t objectsBefore = coreaudio_sim::counters().cfObjects;
  {
    const CFDictionaryHolder description = makeAggregateDeviceDescription({"the-uid", "the name"}, "TAP-UUID");
    CFDictionaryRef d = description.get();
    // Exactly five keys: name, uid, private, tapautostart and taps. The master and clock checks
    // below confirm that no sub-device key is present.
    EXPECT_EQ(CFDictionaryGetCount(d), 5);
    EXPECT_EQ(stringValue(valueOf(d, "name")), "the name");
    EXPECT_EQ(stringValue(valueOf(d, "uid")), "the-uid");
    EXPECT_EQ(valueOf(d, "private"), kCFBooleanTrue);
    EXPECT_EQ(valueOf(d, "tapautostart"), kCFBooleanFalse);
    // No main or clock sub-device.
    EXPECT_EQ(valueOf(d, "master"), nullptr);
    EXPECT_EQ(valueOf(d, "clock"), nullptr);
    auto list = static_cast<CFArrayRef>(valueOf(d, "taps"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(CFArrayGetCount(list), 1);
    auto subTap = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, 0));
    // Three keys: the tap's uid, drift and drift quality.
    EXPECT_EQ(CFDictionaryGetCount(subTap), 3);
    EXPECT_EQ(stringValue(valueOf(subTap, "uid")), "TAP-UUID");
    EXPECT_EQ(valueOf(subTap, "drift"), kCFBooleanTrue);
    int32_t quality = 0;
    ASSERT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(valueOf(subTap, "drift quality")), kCFNumberSInt32Type, &quality));
    EXPECT_EQ(quality, 127);
  }
  EXPECT_EQ(coreaudio_sim::counters().cfObjects, objectsBefore);
}

// Milliseconds; the test multiplies by 10000 to get the 100-ns ticks that clampCaptureLatency
// takes.
struct ClampCase {
  double aggregateMs;
  double outputMs;
  int32_t rate;
  double expectedMs;
};

TEST(LatencyClamp, TheLargerLatencyWithinTheBoundsOfTheRate) {
  // Traced from the cases: 5 and 3 ms at 48 kHz rise to 10 ms; 150 ms falls to 100 ms; at 8000 Hz
  // 150 ms stays and 600 ms becomes 400 ms, but at 8001 Hz 600 ms becomes 100 ms; a NaN side
  // yields the other value; infinity with 0 gives 100 ms.
  const ClampCase cases[] = {
      {5, 3, 48000, 10},    {3, 5, 48000, 10},   {150, 20, 48000, 100}, {20, 150, 8000, 150},      {600, 20, 8000, 400},
      {600, 20, 8001, 100}, {42, 17, 44100, 42}, {NAN, 30, 48000, 30},  {INFINITY, 0, 16000, 100},
  };
  for (const ClampCase& c : cases) {
    EXPECT_DOUBLE_EQ(clampCaptureLatency(c.aggregateMs * 10000, c.outputMs * 10000, c.rate), c.expectedMs * 10000)
        << c.aggregateMs << " ms and " << c.outputMs << " ms at " << c.rate << " Hz";
  }
}

class TapSetup : public SystemAudioTest {};

TEST_F(TapSetup, ConfigMakesTheTapAndTheDeviceItNamesAndReadsTheTapFormat) {
  auto source = makeSource();
  // 48 kHz stereo 32-bit samples, read from the tap format.
  expectDescription(source->config(), {48000, 2, 32, 0, 8, 384000});
  auto made = aggregates();
  ASSERT_EQ(made.size(), 1u);
  const auto tapIds = taps();
  ASSERT_EQ(tapIds.size(), 1u);
  // The tap's name embeds the aggregate device's uid, which ties the two objects together.
  EXPECT_EQ(objectName(tapIds[0]), "NorvaAudioCaptureTap " + made[0].uid);
  const std::regex uid(R"(^com\.norva\.meetings\.AudioCaptureDevice\.([0-9a-f]{16})\.(\d+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made[0].uid, m, uid));
  // The device name carries the same salt and number as its uid.
  EXPECT_EQ(objectName(made[0].id), "NorvaAudioCaptureDevice " + m[1].str() + "." + m[2].str());

  // A second config replaces both, under a new identity.
  source->config();
  // The replacement leaves one aggregate and one tap; the counter is one above baseline, so the
  // first device was destroyed, not merely renamed.
  const auto again = aggregates();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].uid, made[0].uid);
  EXPECT_EQ(taps().size(), 1u);
  EXPECT_EQ(coreaudio_sim::counters().aggregateDevices, baseline.aggregateDevices + 1);
}

struct LatencyCase {
  const char* name;
  double rate;
  UInt32 outputLatencyFrames;
  // In 100-ns ticks, the unit getDeviceLatency returns.
  double expectedTicks;
};

class ConfiguredLatency : public TapSetup, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(ConfiguredLatency, ComesFromTheLargerDeviceLatency) {
  const LatencyCase& c = GetParam();
  // Rebuilds the machine around an output of the case's rate and latency. The baseline is taken
  // again so TearDown checks against this machine.
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  auto output = speakers("out", c.rate);
  output.output.latencyFrames = c.outputLatencyFrames;
  coreaudio_sim::addDevice(output);
  coreaudio_sim::setDefaultOutput("out");
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  baseline = coreaudio_sim::counters();
  auto source = makeSource();
  EXPECT_EQ(source->config().sampleRate, int32_t(c.rate));
  // With 512-frame buffers: 512 / 48000 s is about 10.67 ms, or 106666.67 ticks; 512 + 6688 = 7200
  // frames is 150 ms, capped to 100 ms; at 8000 Hz, 1200 frames is 150 ms and stays, while 4800
  // frames is 600 ms, capped to 400 ms. The tolerance of one tick absorbs rounding.
  EXPECT_NEAR(source->getDeviceLatency(), c.expectedTicks, 1.0);
}

// The aggregate device runs 512-frame buffers with no latency of its own; the output's delay is
// its buffer plus its latency.
INSTANTIATE_TEST_SUITE_P(Cases, ConfiguredLatency,
                         ::testing::Values(LatencyCase{"BuffersOnly", 48000, 0, 106666.67},
                                           LatencyCase{"SlowOutputCapped", 48000, 6688, 1000000},
                                           LatencyCase{"LowRateAllowsMore", 8000, 688, 1500000},
                                           LatencyCase{"LowRateCapped", 8000, 4288, 4000000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TapSetup, AggregateCreationFailingEveryTimeGivesUpAfterSixAttempts) {
  LogCapture logs;
  coreaudio_sim::failCall({"AudioHardwareCreateAggregateDevice", kWhat, -1});
  int64_t mostTaps = 0;
  int64_t mostAggregates = 0;
  // Runs in every back-off and records the most taps and aggregates alive then: at most one tap,
  // so failed attempts do not pile up taps.
  clock->onSleep([&] {
    const coreaudio_sim::Counters c = coreaudio_sim::counters();
    mostTaps = std::max(mostTaps, c.taps - baseline.taps);
    mostAggregates = std::max(mostAggregates, c.aggregateDevices - baseline.aggregateDevices);
  });
  auto source = makeSource();
  try {
    source->config();
    FAIL() << "config succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exceeded maximum retries to set up audio tap");
  }
  // Six attempts give six errors and six warnings numbered 1/6 to 6/6.
  EXPECT_EQ(logs.count(el::Level::Error, "Failed to create aggregate device: OSStatus 0x77686174 (2003329396)"), 6u);
  const auto retries = logs.find(el::Level::Warning, "setupAudioTap() returned RetryAction, retrying... (");
  ASSERT_EQ(retries.size(), 6u);
  for (size_t i = 0; i < retries.size(); ++i)
    EXPECT_EQ(retries[i], "setupAudioTap() returned RetryAction, retrying... (" + std::to_string(i + 1) + "/6)");
  using std::chrono::milliseconds;
  // Only five back-offs, since none follows the last attempt: they double from 500 ms and are held
  // at 2000 ms.
  EXPECT_EQ(clock->sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                        milliseconds(2000), milliseconds(2000)}));
  EXPECT_EQ(mostTaps, 1);
  EXPECT_EQ(mostAggregates, 0);
}

// An owner that gives the set-up up (its recording is stopping) ends the retries at the next look,
// a slice of a back-off at most; one that never does waits out the same back-offs as without it.
TEST_F(TapSetup, AnAbandonedSetUpEndsBetweenAttemptsAndLeavesNothing) {
  using std::chrono::milliseconds;
  // The failure rule stays for both passes. Each pass counts only the sleeps recorded after
  // sleptBefore.
  coreaudio_sim::failCall({"AudioHardwareCreateAggregateDevice", kWhat, -1});
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned in the second back-off" : "never abandoned");
    LogCapture logs;
    const size_t sleptBefore = clock->sleeps().size();
    std::atomic<bool> stopping{false};
    // The owner stops 100 ms into the second back-off.
    clock->onSleep([&] {
      // The current sleep is already in the list. The sum reaches 600 ms at the slice that
      // completes 500 ms of the first back-off plus 100 ms of the second.
      const std::vector<milliseconds> all = clock->sleeps();
      milliseconds slept(0);
      for (size_t i = sleptBefore; i < all.size(); ++i) slept += all[i];
      if (abandon && slept >= milliseconds(600)) stopping = true;
    });
    hooks.setupAbandoned = [&] { return stopping.load(); };
    auto source = makeSource();
    std::string what;
    try {
      source->config();
    } catch (const SystemAudioSetupAbandoned& e) {
      what = std::string("abandoned: ") + e.what();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    const std::vector<milliseconds> all = clock->sleeps();
    const std::vector<milliseconds> sleeps(all.begin() + sleptBefore, all.end());
    milliseconds slept(0);
    // Back-offs are slept in slices of at most 50 ms, so an abandonment is seen within one slice.
    // Unabandoned, the slices add up to 500 + 1000 + 2000 + 2000 + 2000 = 7500 ms.
    for (const milliseconds s : sleeps) {
      EXPECT_LE(s, milliseconds(50));
      slept += s;
    }
    if (abandon) {
      // Abandoned in the second back-off: two attempts ran, so two errors are logged and the Info
      // line names attempt 2.
      EXPECT_EQ(what, "abandoned: System audio set-up abandoned: its recording is stopping");
      EXPECT_EQ(slept, milliseconds(600));
      EXPECT_EQ(logs.count(el::Level::Error, "Failed to create aggregate device"), 2u);
      EXPECT_TRUE(logs.contains(el::Level::Info, "setupAudioTap() retries abandoned after attempt 2"));
    } else {
      EXPECT_EQ(what, "Exceeded maximum retries to set up audio tap");
      EXPECT_EQ(slept, milliseconds(7500));
      EXPECT_EQ(logs.count(el::Level::Error, "Failed to create aggregate device"), 6u);
    }
    // The hook captures this pass's locals, so it is cleared before they go out of scope.
    clock->onSleep({});
    releaseSource(source);
    EXPECT_TRUE(waitForBaseline());
  }
}

struct RetryCase {
  const char* name;
  coreaudio_sim::FailureRule rule;
  // Back-offs before the attempt that succeeds.
  size_t expectedSleeps;
  const char* expectedWarning;
};

class ConfigRetry : public TapSetup, public ::testing::WithParamInterface<RetryCase> {};

// Each rule makes some attempts fail before one succeeds. Success still leaves one aggregate and
// one tap, so the failed attempts leave none of theirs.
TEST_P(ConfigRetry, RetriesWhatMayPassAndThenSucceeds) {
  const RetryCase& c = GetParam();
  LogCapture logs;
  coreaudio_sim::failCall(c.rule);
  auto source = makeSource();
  expectDescription(source->config(), {48000, 2, 32, 0, 8, 384000});
  EXPECT_EQ(clock->sleeps().size(), c.expectedSleeps);
  EXPECT_TRUE(logs.contains(el::Level::Warning, c.expectedWarning)) << c.expectedWarning;
  EXPECT_EQ(aggregates().size(), 1u);
  EXPECT_EQ(taps().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRetry,
    ::testing::Values(
        // A tap that comes without an object.
        RetryCase{"TapWithoutObject", {"AudioHardwareCreateProcessTap", noErr, 2}, 2, "(2/6)"},
        RetryCase{
            "TapFormatUnreadable",
            {"AudioObjectGetPropertyData", kWhat, 1, 0, kAudioTapPropertyFormat},
            1,
            "getAudioPropertiesFromStreamFormat threw an exception: Failed to get stream format from audio object "
            "OSStatus failed: 0x77686174, 2003329396"},
        // Five unreadable tap formats: the last attempt reads the aggregate device instead.
        RetryCase{"TapFormatNeverReadable",
                  {"AudioObjectGetPropertyData", kWhat, -1, 0, kAudioTapPropertyFormat},
                  5,
                  "(5/6)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConfigFailureCase {
  const char* name;
  // All rules are installed together before the source is made.
  std::vector<coreaudio_sim::FailureRule> rules;
  const char* expectedWhat;
};

class ConfigFailure : public TapSetup, public ::testing::WithParamInterface<ConfigFailureCase> {};

// None of these failures is retried to a time-out: config throws a runtime_error with the exact
// message. A time-out type is rejected on its own.
TEST_P(ConfigFailure, ThrowsAClearErrorAndLeavesNothingOnceTheSourceIsGone) {
  const ConfigFailureCase& c = GetParam();
  for (const auto& rule : c.rules) coreaudio_sim::failCall(rule);
  auto source = makeSource();
  try {
    source->config();
    FAIL() << "config succeeded";
  } catch (const AggregateDeviceTimeoutError&) {
    FAIL() << "config never times out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.expectedWhat);
  }
  // Nothing is checked until the source is released. The baseline check then shows that config's
  // partial objects go with it.
  releaseSource(source);
  EXPECT_TRUE(waitForBaseline());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFailure,
    ::testing::Values(
        ConfigFailureCase{"TapRefused",
                          {{"AudioHardwareCreateProcessTap", kWhat, 1}},
                          "Failed to create process tap OSStatus failed: 0x77686174, 2003329396"},
        ConfigFailureCase{"NoDefaultOutputToRead",
                          {{"AudioObjectGetPropertyData", kWhat, 1, kAudioObjectSystemObject,
                            kAudioHardwarePropertyDefaultOutputDevice}},
                          "Failed to get the default audio device OSStatus failed: 0x77686174, 2003329396"},
        ConfigFailureCase{"LastAttemptCannotReadTheDeviceRate",
                          {{"AudioObjectGetPropertyData", kWhat, -1, 0, kAudioTapPropertyFormat},
                           {"AudioObjectGetPropertyData", kWhat, -1, 0, kAudioDevicePropertyNominalSampleRate}},
                          "Failed to get sample rate OSStatus failed: 0x77686174, 2003329396"},
        ConfigFailureCase{"LastAttemptCannotReadTheDeviceFormat",
                          {{"AudioObjectGetPropertyData", kWhat, -1, 0, kAudioTapPropertyFormat},
                           {"AudioObjectGetPropertyData", kWhat, -1, 0, kAudioDevicePropertyStreamFormat}},
                          "Failed to get stream format OSStatus failed: 0x77686174, 2003329396"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TapSetup, StartTwiceStartsOnce) {
  auto source = startSource();
  const coreaudio_sim::Counters running = coreaudio_sim::counters();
  // One IOProc above baseline once running.
  EXPECT_EQ(running.ioProcs, baseline.ioProcs + 1);
  // A second start adds no IOProc and no listener, and one manual step still yields one packet.
  source->start();
  EXPECT_EQ(coreaudio_sim::counters().ioProcs, running.ioProcs);
  EXPECT_EQ(coreaudio_sim::counters().listeners, running.listeners);
  EXPECT_EQ(coreaudio_sim::step(aggregate.id, 1), 1);
  EXPECT_EQ(sink->packetCount(), 1u);
}

// start throws before installing anything. The absent logs show that the later stop neither
// removes a listener nor waits for an IOProc drain.
TEST_F(TapSetup, StartBeforeConfigFailsAndLeavesNothingToTearDown) {
  LogCapture logs;
  auto source = makeSource();
  try {
    source->start();
    FAIL() << "started without config";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Condition check failed: Audio tap not configured. Call config() first.");
  }
  source->stop();
  releaseSource(source);
  EXPECT_FALSE(logs.contains(el::Level::Error, "Failed to remove default device listener"));
  EXPECT_FALSE(logs.contains(el::Level::Info, "stop(): entering IOProc drain wait"));
}

TEST_F(TapSetup, AStartThatTimesOutLeavesTheSourceRunningForStop) {
  LogCapture logs;
  // A time-out from AudioDeviceStart becomes AggregateDeviceTimeoutError. Unlike other start
  // failures, the source keeps what it installed until stop.
  coreaudio_sim::failCall({"AudioDeviceStart", MACH_RCV_TIMED_OUT, 1});
  auto source = makeSource();
  source->config();
  try {
    source->start();
    FAIL() << "the start did not time out";
  } catch (const AggregateDeviceTimeoutError& e) {
    EXPECT_STREQ(e.what(), "AggregateDeviceTimeoutError: Failed to start audio device: MACH_RCV_TIMED_OUT");
  }
  EXPECT_TRUE(
      logs.contains(el::Level::Error, "Failed to start audio device, error MACH_RCV_TIMED_OUT: OSStatus 0x10004003"));
  source->stop();
  // A zero limit checks exactly once, so stop must have removed everything before it returned.
  EXPECT_TRUE(waitForBaseline(std::chrono::milliseconds(0)));
}

struct StartFailureCase {
  const char* name;
  coreaudio_sim::FailureRule rule;
  const char* expectedWhat;
};

class StartFailure : public TapSetup, public ::testing::WithParamInterface<StartFailureCase> {};

// Whatever start installed before it failed is gone once the pipeline stops the source (or at
// once, for a device that would not start), and nothing is removed that was never installed.
TEST_P(StartFailure, ThrowsAndLeavesNothingInstalled) {
  const StartFailureCase& c = GetParam();
  LogCapture logs;
  auto source = makeSource();
  source->config();
  coreaudio_sim::failCall(c.rule);
  try {
    source->start();
    FAIL() << "started";
  } catch (const AggregateDeviceTimeoutError&) {
    FAIL() << "not a time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.expectedWhat);
  }
  // stop is called although start threw, as the pipeline would. The baseline must hold at once,
  // without polling.
  source->stop();
  EXPECT_TRUE(waitForBaseline(std::chrono::milliseconds(0)));
  releaseSource(source);
  // This error would appear if stop removed a listener that start never added.
  EXPECT_FALSE(logs.contains(el::Level::Error, "Failed to remove default device listener"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailure,
                         ::testing::Values(
                             StartFailureCase{
                                 "DeviceWillNotStart", {"AudioDeviceStart", kWhat, 1}, "Failed to start audio device"},
                             StartFailureCase{"NoIOProc",
                                              {"AudioDeviceCreateIOProcID", kWhat, 1},
                                              "Failed to create IOProcID OSStatus failed: 0x77686174, 2003329396"},
                             StartFailureCase{"NoDefaultOutputListener",
                                              {"AudioObjectAddPropertyListener", kWhat, 1, kAudioObjectSystemObject},
                                              "Failed to register default device listener OSStatus failed: 0x77686174, "
                                              "2003329396"}),
                         [](const auto& info) { return std::string(info.param.name); });

// For a device that will not start, the clean-up happens inside start, before it throws, with no
// stop call.
TEST_F(TapSetup, ADeviceThatWillNotStartIsCleanedUpBeforeStartThrows) {
  LogCapture logs;
  auto source = makeSource();
  source->config();
  coreaudio_sim::failCall({"AudioDeviceStart", kWhat, 1});
  EXPECT_THROW(source->start(), std::runtime_error);
  EXPECT_TRUE(logs.contains(el::Level::Error, "Failed to start audio device: OSStatus 0x77686174"));
  // No listener on the system object may point at a source that is not running.
  const coreaudio_sim::Counters now = coreaudio_sim::counters();
  EXPECT_EQ(now.listeners, baseline.listeners);
  EXPECT_EQ(now.ioProcs, baseline.ioProcs);
  // Clearing the default output raises a system-level change. With no listener left, settling
  // delivers it to nobody, so no finish status appears.
  coreaudio_sim::setDefaultOutput("");
  settle();
  EXPECT_TRUE(finishes.statuses().empty());
}

TEST_F(TapSetup, DeviceListenersThatCannotBeInstalledOnlyWarn) {
  LogCapture logs;
  auto source = makeSource();
  source->config();
  const AudioObjectID device = aggregates().at(0).id;
  // The rule names the aggregate device's id, so only listeners on that device fail. It is
  // installed after config so config's own calls are untouched.
  coreaudio_sim::failCall({"AudioObjectAddPropertyListener", kWhat, -1, device});
  source->start();
  EXPECT_TRUE(logs.contains(el::Level::Warning, "Failed to register IOStoppedAbnormally listener: 0x77686174"));
  EXPECT_TRUE(
      logs.contains(el::Level::Warning, "Failed to register aggregate-device stream-format listener: 0x77686174"));
  // Despite the warnings, start succeeds and the device still delivers a packet.
  EXPECT_EQ(coreaudio_sim::step(device, 1), 1);
  EXPECT_EQ(sink->packetCount(), 1u);
}

}  // namespace
