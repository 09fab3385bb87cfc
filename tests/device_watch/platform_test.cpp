// The device platform on the simulated machine: what a snapshot holds for each arrangement of
// devices and defaults, and the change monitor it makes.
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../support/quiet_logs.h"
#include "AudioDevicesPlatformMac.h"
#include "ReporterSentry.h"
#include "string_utils.h"

// Defines the logging library's storage for this test binary.
INITIALIZE_EASYLOGGINGPP

namespace sim = coreaudio_sim;
using namespace norva_meetings;

namespace {

// An input-only device: one input channel, and the name defaults to the UID plus " name". For
// example, mic("a") is named "a name", which the expected strings below rely on.
sim::DeviceSpec mic(const std::string& uid, const std::string& name = "") {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = name.empty() ? uid + " name" : name;
  d.input.channels = 1;
  return d;
}

// Built from mic() so the name follows the same rule, then turned into two output channels and no
// input.
sim::DeviceSpec speakers(const std::string& uid) {
  sim::DeviceSpec d = mic(uid);
  d.input.channels = 0;
  d.output.channels = 2;
  return d;
}

// Makes UID reads of that one device fail with an unspecified error. Count 1 fails a single read;
// the cases below pass -1 where every read should keep failing.
void failUidReads(const std::string& uid, int count) {
  sim::failCall({"AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, count, sim::deviceId(uid),
                 kAudioDevicePropertyDeviceUID});
}

// A snapshot as text: "default=<id>" then "<id>:<name>" per device, "*" for the default flags.
std::string describe(const Snapshot& s) {
  std::string out = "default=";
  out += wstringToString(s.defaultMultimediaId);
  // The communications default is only noted when it differs, so expected strings stay short when
  // the two agree.
  if (s.defaultCommunicationsId != s.defaultMultimediaId) out += "(communications default differs)";
  // Devices come out in ID order, not the order they were added: the first case adds b before a
  // and still expects a first.
  for (const auto& [id, d] : s.devices) {
    out += ' ';
    out += wstringToString(id) + ":" + wstringToString(d.name);
    if (d.isDefaultMultimedia) out += "*";
    if (d.isDefaultCommunications != d.isDefaultMultimedia) out += "(communications differs)";
    // Any short name, or any state other than "active", is flagged, so every expected string also
    // asserts an empty short name and an active state.
    if (!d.shortName.empty() || d.state != L"active") out += "(shortName or state)";
  }
  return out;
}

class DevicePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an empty machine, and the counters taken here are the baseline
    // TearDown compares against.
    sim::reset(sim::Machine::Empty);
    base_ = sim::counters();
  }
  void TearDown() override {
    // Pending notifications are delivered first, so the CF object and listener counts are compared
    // only after that work has run.
    sim::flushNotifications();
    EXPECT_EQ(sim::counters().cfObjects, base_.cfObjects);  // every string read was released
    EXPECT_EQ(sim::counters().listeners, base_.listeners);
    sim::reset(sim::Machine::Empty);
  }

  test_support::QuietLogs quiet_;
  ReporterSentry reporter_;  // not set up: reports only log
  GlobalObjects globals_{&reporter_, 2, L""};
  // Declared after globals_, so members are built in that order and the platform is made from an
  // already constructed GlobalObjects.
  std::unique_ptr<IAudioDevicesPlatform> platform_ = MakeAudioDevicesPlatform(globals_);
  sim::Counters base_;
};

TEST_F(DevicePlatformTest, SnapshotOfEachArrangement) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  };
  // Spoils the would-be default "odd" so it no longer counts as a capture device. The snapshot
  // then leaves "odd" out and falls back to the first valid device added, which is what
  // firstIsDefault expects.
  const auto defaultIsNoCaptureDevice = [](std::function<void(sim::DeviceSpec&)> spoil) {
    return [spoil] {
      sim::DeviceSpec odd = mic("odd");
      spoil(odd);
      sim::addDevice(odd);
      sim::addDevice(mic("first"));
      sim::addDevice(mic("second"));
      sim::setDefaultInput("odd");
    };
  };
  const std::string firstIsDefault = "default=first first:first name* second:second name";
  const Case cases[] = {
      {"the default input is valid and not first",
       [] {
         sim::addDevice(mic("b"));
         sim::addDevice(mic("a"));
         sim::setDefaultInput("a");
       },
       "default=a a:a name* b:b name"},
      {"hidden default", defaultIsNoCaptureDevice([](sim::DeviceSpec& d) { d.hidden = true; }), firstIsDefault},
      {"aggregate default",
       defaultIsNoCaptureDevice([](sim::DeviceSpec& d) { d.classId = kAudioAggregateDeviceClassID; }), firstIsDefault},
      {"virtual default",
       defaultIsNoCaptureDevice([](sim::DeviceSpec& d) { d.transport = kAudioDeviceTransportTypeVirtual; }),
       firstIsDefault},
      {"input-less default", defaultIsNoCaptureDevice([](sim::DeviceSpec& d) { d = speakers("odd"); }), firstIsDefault},
      {"no capture device",
       [] {
         // With only an output device, even one set as the default input, the snapshot has no
         // devices and an empty default.
         sim::addDevice(speakers("spk"));
         sim::setDefaultInput("spk");
       },
       "default="},
      {"the default input cannot be read",
       [] {
         sim::addDevice(mic("a"));
         sim::setDefaultInput("a");
         // Every read of the system's default-input property fails, so the device is still listed
         // but nothing is marked default.
         sim::failCall({"AudioObjectGetPropertyData", kAudioHardwareUnspecifiedError, -1, kAudioObjectSystemObject,
                        kAudioHardwarePropertyDefaultInputDevice});
       },
       "default= a:a name"},
      {"the default's UID cannot be read",
       [] {
         sim::addDevice(mic("a"));
         sim::addDevice(mic("b"));
         sim::setDefaultInput("b");
         failUidReads("b", 1);  // the default's read; the enumeration's read succeeds
       },
       "default= a:a name b:b name"},
      {"two devices with one UID: the first wins",
       [] {
         sim::addDevice(mic("dup", "First"));
         const AudioObjectID second = sim::addDevice(mic("other", "Second"));
         // The second device's UID is rewritten to "dup" after it is added. The default then reads
         // as "dup", and the map keeps only the first device, which gets the default mark.
         sim::setStringProperty(second, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, "dup",
                                false);
         sim::setDefaultInput("other");
       },
       "default=dup dup:First*"},
      {"devices whose UID cannot be read are left out",
       [] {
         sim::addDevice(mic("x", "Unreadable one"));
         sim::addDevice(mic("kept"));
         sim::addDevice(mic("y", "Unreadable two"));
         sim::setDefaultInput("kept");
         // With -1, both devices stay unreadable for the enumeration as well as any later read.
         failUidReads("x", -1);
         failUidReads("y", -1);
       },
       "default=kept kept:kept name*"},
  };
  for (const Case& c : cases) {
    // "input" is the same flow; the two flags change nothing here.
    for (const bool asInput : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (asInput ? ", as input" : ""));
      // Resetting inside the loop keeps devices and failCall setups from one arrangement out of
      // the next run.
      sim::reset(sim::Machine::Empty);
      c.arrange();
      EXPECT_EQ(describe(platform_->buildSnapshot(asInput ? L"input" : L"capture", asInput, asInput)), c.expected);
    }
  }
}

TEST_F(DevicePlatformTest, OnlyTheCaptureFlowHasDevices) {
  sim::addDevice(mic("a"));
  sim::addDevice(speakers("spk"));
  sim::setDefaultInput("a");
  sim::setDefaultOutput("spk");
  // Only the exact lowercase flows give devices; "Capture" shows the match is case-sensitive, and
  // the empty flow gives nothing.
  for (const wchar_t* flow : {L"render", L"output", L"Capture", L""}) {
    const Snapshot s = platform_->buildSnapshot(flow, false, false);
    EXPECT_EQ(describe(s), "default=") << wstringToString(flow);
  }
}

TEST_F(DevicePlatformTest, NonAsciiNamesAndUidsAreKeptByteForByte) {
  const std::string name = "Micro \xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4";
  const std::string uid = "usb-\xC3\xA9";
  sim::addDevice(mic(uid, name));
  sim::setDefaultInput(uid);
  const Snapshot s = platform_->buildSnapshot(L"capture", false, false);
  ASSERT_EQ(s.devices.size(), 1u);
  const auto& [id, device] = *s.devices.begin();
  // Each byte becomes one wide character, so a two-byte character gives two, and wstringToString
  // turns them back into the same bytes.
  ASSERT_EQ(device.name.size(), name.size());  // one wide character per byte
  for (size_t i = 0; i < name.size(); ++i)
    EXPECT_EQ(device.name[i], static_cast<wchar_t>(static_cast<unsigned char>(name[i]))) << i;
  EXPECT_EQ(wstringToString(device.name), name);
  EXPECT_EQ(wstringToString(id), uid);
  EXPECT_EQ(s.defaultMultimediaId, id);
}

TEST_F(DevicePlatformTest, TheMonitorCallsBackUntilStopped) {
  sim::addDevice(mic("a"));
  // The notification from adding "a" is delivered before start(), so it is not counted as a call.
  sim::flushNotifications();
  std::atomic<int> calls{0};
  std::unique_ptr<IDeviceChangeMonitor> monitor = platform_->createMonitor(L"render");  // the flow is not used
  monitor->start([&] { calls.fetch_add(1); });
  sim::renameDevice("a", "renamed");
  sim::addDevice(mic("b"));
  sim::flushNotifications();
  // One callback for the rename and one for the added device.
  EXPECT_EQ(calls.load(), 2);
  monitor->stop();
  // stop() removes every listener it registered, bringing the count back to the baseline.
  EXPECT_EQ(sim::counters().listeners, base_.listeners);
  sim::renameDevice("b", "renamed");
  sim::flushNotifications();
  // After stop(), a further rename brings no callback.
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
