// How the microphone source reacts to changes of its device: restart and one device-switch status,
// or, for latency, nothing but a new compensation.
#include <thread>

#include "mic_test_support.h"

using namespace norva_meetings;
using mic_test::microphone;

namespace {

// Helpers shared by the listener tests: one starts a source, the other checks for exactly one
// device-switch status.
class DeviceListeners : public mic_test::MicrophoneTest {
 protected:
  // Runs config and then start. An empty UID follows the default input.
  std::shared_ptr<MicrophoneAudioSource> startSource(const std::string& uid) {
    auto source = makeSource();
    source->config(uid);
    source->start();
    return source;
  }

  // Waits for one status, then makes sure no second one follows.
  void expectOneDeviceSwitch() {
    ASSERT_TRUE(finishes.waitFor(1)) << "no status reported";
    settle();
    // Exactly one PotentialDeviceContextSwitch is allowed, even when one event triggers more than
    // one restart.
    EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  }
};

// One row of DeviceEvent: how the source is configured, the event to cause, and the log line
// expected for it.
struct EventCase {
  const char* name;
  bool explicitDevice;
  // Runs after capture has started; each row changes the simulated machine in its own way.
  std::function<void()> event;
  const char* expectedLog;  // "" for none
  // The level the expected line must appear at: Warning for the liveness rows and Info for the
  // rest.
  el::Level level;
};

class DeviceEvent : public DeviceListeners, public ::testing::WithParamInterface<EventCase> {};

// Starts capture on "usb" and fires the event. It then checks that capture ended with one status
// and that nothing more reaches the sink.
TEST_P(DeviceEvent, EndsCaptureAndReportsOneDeviceSwitch) {
  const EventCase& c = GetParam();
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("usb");
  mic_test::LogCapture logs;
  // Only rows with explicitDevice name "usb". The other rows follow the default, which is also
  // "usb".
  auto source = startSource(c.explicitDevice ? "usb" : "");
  const AudioObjectID usb = coreaudio_sim::deviceId("usb");
  // One buffer first, so capture is known to be running before the event.
  coreaudio_sim::step(usb, 1);

  c.event();
  expectOneDeviceSwitch();
  if (*c.expectedLog) {
    EXPECT_EQ(logs.count(c.level, c.expectedLog), 1u) << c.expectedLog;
  }
  // The restart stopped the source: its unit and listeners are gone and nothing more is captured.
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
  EXPECT_EQ(coreaudio_sim::counters().listeners, baseline.listeners);
  const size_t packets = sink->packetCount();
  // In the unplug rows "usb" no longer exists and its ID lookup gives 0, so no buffers are
  // stepped. The packet count must stay the same either way.
  if (coreaudio_sim::deviceId("usb") != 0) coreaudio_sim::step(usb, 2);
  EXPECT_EQ(sink->packetCount(), packets);
  // Stop must still succeed on a source the restart has already stopped.
  source->stop();
}

// ExplicitDeviceUnplugged and DefaultDeviceUnplugged perform the same removal but expect different
// lines. Which listener reacts depends on whether the device was named or followed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEvent,
    ::testing::Values(
        EventCase{"DefaultInputChanged", false, [] { coreaudio_sim::setDefaultInput("builtin"); },
                  "Default input device changed, reconfiguring Audio Unit.", el::Level::Info},
        // A nominal-rate change notifies the rate and the format in one call: two restarts, one report.
        EventCase{"SampleRateChanged", true, [] { coreaudio_sim::setNominalRate("usb", 24000); },
                  "Device format changed, restarting capture: 1853059700", el::Level::Info},
        EventCase{"StreamFormatChanged", true,
                  [] {
                    // Switches the usb input to mono 16-bit integer.
                    coreaudio_sim::ScopeSpec format;
                    format.channels = 1;
                    format.bitsPerChannel = 16;
                    format.isFloat = false;
                    coreaudio_sim::setStreamFormat("usb", true, format);
                  },
                  "Device format changed, restarting capture: 1936092532", el::Level::Info},
        EventCase{
            "StreamConfigurationChanged", true,
            [] {
              const AudioObjectID id = coreaudio_sim::deviceId("usb");
              // Sends only the stream-configuration notification, with no change to the device.
              // The notification alone must restart capture.
              coreaudio_sim::notify(id, {{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0}});
            },
            "Device format changed, restarting capture: 1936482681", el::Level::Info},
        EventCase{"ExplicitDeviceUnplugged", true, [] { coreaudio_sim::removeDevice("usb"); },
                  "is no longer alive — restarting capture to fall back to default (ENG-2896).", el::Level::Warning},
        EventCase{"ExplicitDeviceDied", true, [] { coreaudio_sim::setAlive("usb", false); }, "is no longer alive",
                  el::Level::Warning},
        // The default input unplugged: the default-input listener handles it, not the liveness one.
        EventCase{"DefaultDeviceUnplugged", false, [] { coreaudio_sim::removeDevice("usb"); },
                  "Default input device changed, reconfiguring Audio Unit.", el::Level::Info}),
    [](const auto& info) { return std::string(info.param.name); });

// The same removal as DefaultDeviceUnplugged, checked from the other side: the liveness warning
// must not appear at all.
TEST_F(DeviceListeners, DefaultDeviceUnpluggedIsNotALivenessRestart) {
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("usb");
  mic_test::LogCapture logs;
  auto source = startSource("");
  coreaudio_sim::removeDevice("usb");
  expectOneDeviceSwitch();
  EXPECT_FALSE(logs.contains(el::Level::Warning, "is no longer alive"));
}

// Shows that the default-input notification stops buffers from reaching the sink before the
// restart runs.
TEST_F(DeviceListeners, DefaultChangeSilencesTheCallbackAtOnce) {
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("usb");
  // Notifications are held from here until they are unpaused and flushed below.
  coreaudio_sim::pauseNotifications(true);
  auto source = startSource("");
  const AudioObjectID usb = coreaudio_sim::deviceId("usb");
  coreaudio_sim::step(usb, 1);
  ASSERT_EQ(sink->packetCount(), 1u);
  // Hold the restart back: the halt alone must keep buffers out.
  coreaudio_sim::setDefaultInput("builtin");
  coreaudio_sim::pauseNotifications(false);
  coreaudio_sim::flushNotifications();
  // Three buffers are stepped after the notification and none reach the sink, so the count stays
  // at one.
  coreaudio_sim::step(usb, 3);
  EXPECT_EQ(sink->packetCount(), 1u);
  expectOneDeviceSwitch();
}

// Between config and start there is nothing to restart; start must still notice a new default,
// and only a real one.
TEST_F(DeviceListeners, DefaultNotificationBetweenConfigAndStart) {
  struct Case {
    const char* name;
    std::function<void()> event;
    size_t expectedStatuses;
  };
  // "default moved" changes the default and must lead to one status. "default unchanged" sends the
  // notification with the same default and must lead to none.
  const Case cases[] = {
      {"default moved", [] { coreaudio_sim::setDefaultInput("builtin"); }, 1},
      {"default unchanged",
       [] {
         coreaudio_sim::notify(kAudioObjectSystemObject,
                               {{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}});
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty machine with manual pacing, so only the fixture's sink
    // carries over from the previous case.
    coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
    coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
    coreaudio_sim::addDevice(microphone("usb"));
    coreaudio_sim::addDevice(microphone("builtin"));
    coreaudio_sim::setDefaultInput("usb");
    // A local recorder stands in for the fixture's finishes, so each case counts only its own
    // statuses.
    mic_test::FinishRecorder recorder;
    auto source = makeSource();
    source->setFilterFinishStatusCallback(recorder.callback());
    source->config("");
    c.event();
    // The notification is delivered while the source is configured but not yet started.
    coreaudio_sim::flushNotifications();
    source->start();
    if (c.expectedStatuses > 0) {
      ASSERT_TRUE(recorder.waitFor(1));
    }
    settle();
    // The count is compared only after settle, so a late extra status fails the check.
    EXPECT_EQ(recorder.statuses().size(), c.expectedStatuses);
    if (c.expectedStatuses == 0) {
      // Still capturing: the halt set by the notification was lifted by start.
      coreaudio_sim::step(coreaudio_sim::deviceId("usb"), 1);
      // GE rather than EQ, because both cases share the sink.
      EXPECT_GE(sink->packetCount(), 1u);
    }
    source->stop();
    // Detaches the recorder before it and the source go out of scope.
    source->setFilterFinishStatusCallback({});
  }
}

// A latency change must refresh compensation in place: buffers keep flowing, the log line appears
// and no status is reported.
TEST_F(DeviceListeners, LatencyChangeKeepsCapturing) {
  coreaudio_sim::addDevice(microphone("usb"));
  mic_test::LogCapture logs;
  auto source = startSource("usb");
  // 256 frames, the value the log line below repeats.
  coreaudio_sim::setLatency("usb", true, 256);
  coreaudio_sim::flushNotifications();
  coreaudio_sim::step(coreaudio_sim::deviceId("usb"), 2);
  EXPECT_EQ(sink->packetCount(), 2u);
  EXPECT_TRUE(logs.contains(el::Level::Info,
                            "Audio latency changed: 256 frames — refreshing compensation in place (no restart)."));
  settle();
  EXPECT_TRUE(finishes.statuses().empty());
  source->stop();
}

// After stop, a dead device, a rate change and a default change must all be ignored, with no
// status reported.
TEST_F(DeviceListeners, ChangesWhileStoppedDoNothing) {
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("builtin");
  auto source = startSource("usb");
  source->stop();
  coreaudio_sim::setAlive("usb", false);
  coreaudio_sim::setNominalRate("usb", 44100);
  coreaudio_sim::setDefaultInput("usb");
  settle();
  EXPECT_TRUE(finishes.statuses().empty());
}

// The restart's stop fails: the failure is logged and reported, the unit is still released, and the
// pipeline still hears about the device switch.
TEST_F(DeviceListeners, RestartWhoseStopFailsStillReportsTheSwitch) {
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("usb");
  mic_test::LogCapture logs;
  auto source = startSource("");
  // The unit stop fails from here, so the restart triggered by the default change below runs into
  // it.
  coreaudio_sim::failCall({"AudioOutputUnitStop", kAudioHardwareUnspecifiedError});
  coreaudio_sim::setDefaultInput("builtin");
  expectOneDeviceSwitch();
  // The failure is logged with its status and again as a captured exception.
  EXPECT_TRUE(logs.contains(el::Level::Error, "Failed to stop Audio Unit OSStatus failed: 0x77686174"));
  EXPECT_TRUE(logs.contains(el::Level::Error, "Captured exception: Failed to stop Audio Unit"));
  // The unit is released even though its stop failed.
  EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
}

// A listener that cannot be removed must not keep the unit alive; stop reports the failure after
// releasing everything else, and the destructor tries the listener again.
TEST_F(DeviceListeners, FailedListenerRemovalStillReleasesTheUnit) {
  coreaudio_sim::addDevice(microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  {
    auto source = startSource("");
    // Only the listener removal on the system object fails; other removals are untouched.
    coreaudio_sim::failCall(
        {"AudioObjectRemovePropertyListener", kAudioHardwareBadObjectError, 1, kAudioObjectSystemObject});
    try {
      source->stop();
      FAIL() << "stop hid the failure";
    } catch (const std::runtime_error& e) {
      // rfind at position 0 checks that the message starts with this text.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to remove default device listener OSStatus failed: 0x216f626a", 0),
                0u)
          << e.what();
    }
    // The unit is already gone when stop throws.
    EXPECT_EQ(coreaudio_sim::counters().units, baseline.units);
    EXPECT_TRUE(coreaudio_sim::units().empty());
  }
  // Only after the source is destroyed is the listener count back at baseline.
  EXPECT_EQ(coreaudio_sim::counters().listeners, baseline.listeners);
}

// A source dropped by the pipeline while its restart runs stays alive until the restart is done.
TEST_F(DeviceListeners, RestartOutlivesThePipelinesReference) {
  coreaudio_sim::addDevice(microphone("usb"));
  coreaudio_sim::addDevice(microphone("builtin"));
  coreaudio_sim::setDefaultInput("usb");
  mic_test::LogCapture logs;
  // A weak reference, to see when the source is finally destroyed.
  std::weak_ptr<MicrophoneAudioSource> weak;
  {
    auto source = startSource("");
    weak = source;
    coreaudio_sim::setDefaultInput("builtin");
    coreaudio_sim::flushNotifications();
    // The restart has begun before the last strong reference in this block is dropped.
    ASSERT_TRUE(logs.contains(el::Level::Info, "Default input device changed, reconfiguring Audio Unit."));
  }
  // The restart finishes after the block and still reports its status, and only then is the source
  // gone.
  expectOneDeviceSwitch();
  EXPECT_TRUE(weak.expired());
}

// A listener that cannot be installed fails config (the default-input listener) or start (the
// device listeners) with its own text; the source still releases whatever it had installed.
TEST_F(DeviceListeners, AListenerThatCannotBeInstalledFailsWithItsText) {
  struct Case {
    AudioObjectPropertySelector selector;
    bool systemObject;
    const char* text;
  };
  // Config installs the default-input listener; start installs the five device listeners.
  const Case cases[] = {
      {kAudioHardwarePropertyDefaultInputDevice, true, "Failed to register default device listener"},
      {kAudioDevicePropertyStreamFormat, false, "Failed to register stream format listener"},
      {kAudioDevicePropertyNominalSampleRate, false, "Failed to register sample rate listener"},
      {kAudioDevicePropertyStreamConfiguration, false, "Failed to register stream configuration listener"},
      {kAudioDevicePropertyLatency, false, "Failed to register latency listener"},
      {kAudioDevicePropertyDeviceIsAlive, false, "Failed to register device-liveness listener"},
  };
  coreaudio_sim::addDevice(microphone("mic"));
  coreaudio_sim::setDefaultInput("mic");
  const AudioObjectID mic = coreaudio_sim::deviceId("mic");
  for (const Case& c : cases) {
    // Fails the add for this case's selector, on either the system object or the device.
    coreaudio_sim::failCall({"AudioObjectAddPropertyListener", kAudioHardwareUnspecifiedError, 1,
                             c.systemObject ? kAudioObjectSystemObject : mic, c.selector});
    std::string error;
    {
      auto source = makeSource();
      // Config and start share one try, so the error is caught from whichever call installs the
      // failing listener.
      try {
        source->config("");
        source->start();
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    // The status appears in hex and then in decimal.
    EXPECT_EQ(error, std::string(c.text) + " OSStatus failed: 0x77686174, 2003329396");
    // Cleared before the next case, so only one listener fails at a time.
    coreaudio_sim::clearFailures();
    // The source was destroyed at the end of the block, so units and listeners must be back at
    // baseline even though setup failed part way.
    EXPECT_EQ(coreaudio_sim::counters().units, baseline.units) << c.text;
    EXPECT_EQ(coreaudio_sim::counters().listeners, baseline.listeners) << c.text;
  }
}

class VoiceProcessingMonitor : public DeviceListeners {};

TEST_F(VoiceProcessingMonitor, DeviceThatStopsRunningRestartsCapture) {
  coreaudio_sim::addDevice(microphone("array", 3));
  coreaudio_sim::setDefaultInput("array");
  // The device already reports running before capture starts.
  coreaudio_sim::setRunningSomewhere("array", true);
  mic_test::LogCapture logs;
  auto source = startSource("");
  ASSERT_EQ(coreaudio_sim::units().at(0).subType, kAudioUnitSubType_VoiceProcessingIO);
  // Polls up to 50 times, 20 ms apart (about one second), for the monitor's first report.
  for (int i = 0; i < 50 && !logs.contains(el::Level::Info, "Audio device running state changed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(logs.count(el::Level::Info, "Audio device running state changed: Inactive -> Active"), 1u);
  // The change to Active is only logged and triggers no restart.
  EXPECT_TRUE(finishes.statuses().empty());

  coreaudio_sim::setRunningSomewhere("array", false);
  // The drop to inactive must lead to a restart and its status within four seconds.
  ASSERT_TRUE(finishes.waitFor(1, std::chrono::milliseconds(4000)));
  settle();
  EXPECT_EQ(finishes.statuses(), std::vector<int>{PotentialDeviceContextSwitch});
  EXPECT_EQ(logs.count(el::Level::Info, "Audio device running state changed: Active -> Inactive"), 1u);
}

TEST_F(VoiceProcessingMonitor, StopEndsTheMonitorPromptly) {
  coreaudio_sim::addDevice(microphone("array", 3));
  coreaudio_sim::setDefaultInput("array");
  auto source = startSource("");
  // Gives the monitor time to start before stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = std::chrono::steady_clock::now();
  source->stop();
  // Stop must wait for the monitor and still return in under 1.5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
}

}  // namespace
