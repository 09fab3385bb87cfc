// The device change monitor against the simulated machine: which changes call back, which are
// ignored, start/stop rules, failures, and a notification in flight while the monitor goes away.
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "../support/log_capture.h"
#include "../support/quiet_logs.h"
#include "DeviceChangeMonitor.h"
#include "ReporterSentry.h"

INITIALIZE_EASYLOGGINGPP

namespace sim = coreaudio_sim;
using norva_meetings::DeviceChangeMonitor;
using namespace std::chrono_literals;

namespace {

sim::DeviceSpec mic(const std::string& uid) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid + " name";
  d.input.channels = 1;
  return d;
}

class DeviceChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset(sim::Machine::Empty);
    sim::addDevice(mic("builtin"));
    sim::setDefaultInput("builtin");
    sim::flushNotifications();
    base_ = sim::counters();
  }
  void TearDown() override {
    monitor_.reset();
    sim::flushNotifications();
    EXPECT_EQ(sim::counters().listeners, base_.listeners);  // every listener removed
    EXPECT_EQ(sim::counters().cfObjects, base_.cfObjects);
    sim::reset(sim::Machine::Empty);
  }
  void start() {
    monitor_->start([this] { calls_.fetch_add(1); });
  }
  int settle() {
    sim::flushNotifications();
    return calls_.load();
  }

  test_support::QuietLogs quiet_;
  test_support::LogCapture logs_;
  norva_meetings::ReporterSentry reporter_;  // not set up: reports only log
  norva_meetings::GlobalObjects globals_{&reporter_, 2, L""};
  std::unique_ptr<DeviceChangeMonitor> monitor_ = std::make_unique<DeviceChangeMonitor>(globals_);
  std::atomic<int> calls_{0};
  sim::Counters base_;
};

TEST_F(DeviceChangeMonitorTest, PluggingUnpluggingAndDefaultChangesCallBack) {
  start();
  EXPECT_EQ(logs_.find(el::Level::Info, "DeviceChangeMonitor (mac) started.").size(), 1u);
  sim::addDevice(mic("usb"));
  EXPECT_EQ(settle(), 1);
  // The new device got its name listener before the callback ran.
  sim::renameDevice("usb", "USB Microphone");
  EXPECT_EQ(settle(), 2);
  EXPECT_EQ(logs_.find(el::Level::Info, "Device name changed for id " + std::to_string(sim::deviceId("usb"))).size(),
            1u);
  sim::setDefaultInput("usb");
  EXPECT_EQ(settle(), 3);
  EXPECT_EQ(logs_.find(el::Level::Info, "Default input device changed (mac).").size(), 1u);
  // Unplugging the default input changes the list and the default in one notification: two calls.
  sim::removeDevice("usb");
  EXPECT_EQ(settle(), 5);
  EXPECT_EQ(logs_.find(el::Level::Info, "System devices list changed (mac).").size(), 2u);
  // A device plugged in and made the default at once: also two calls.
  {
    sim::NotificationBatch batch;
    sim::addDevice(mic("headset"));
    sim::setDefaultInput("headset");
  }
  EXPECT_EQ(settle(), 7);
}

TEST_F(DeviceChangeMonitorTest, RenamesOfDevicesThatAreNoCaptureDevicesAndOtherSelectorsAreIgnored) {
  sim::DeviceSpec aggregate = mic("aggregate");
  aggregate.classId = kAudioAggregateDeviceClassID;
  sim::DeviceSpec virtualDevice = mic("virtual");
  virtualDevice.transport = kAudioDeviceTransportTypeVirtual;
  sim::DeviceSpec hidden = mic("hidden");
  hidden.hidden = true;
  sim::DeviceSpec speakers = mic("speakers");
  speakers.input.channels = 0;
  speakers.output.channels = 2;
  for (auto& d : {aggregate, virtualDevice, hidden, speakers}) sim::addDevice(d);
  sim::flushNotifications();
  start();
  for (const char* uid : {"aggregate", "virtual", "hidden", "speakers"}) sim::renameDevice(uid, "renamed");
  sim::setDefaultOutput("speakers");
  sim::setNominalRate("builtin", 44100);
  EXPECT_EQ(settle(), 0);
  sim::renameDevice("builtin", "renamed");
  EXPECT_EQ(settle(), 1);
}

TEST_F(DeviceChangeMonitorTest, SecondStartKeepsTheFirstCallbackAndStopIsIdempotent) {
  monitor_->stop();  // never started: nothing happens, nothing is logged
  start();
  std::atomic<int> other{0};
  monitor_->start([&] { other.fetch_add(1); });
  sim::addDevice(mic("usb"));
  EXPECT_EQ(settle(), 1);
  EXPECT_EQ(other.load(), 0);
  monitor_->stop();
  monitor_->stop();
  EXPECT_EQ(logs_.find(el::Level::Info, "DeviceChangeMonitor (mac) stopped.").size(), 1u);
  EXPECT_EQ(sim::counters().listeners, base_.listeners);
  sim::addDevice(mic("late"));
  EXPECT_EQ(settle(), 1);
  // The same object can be started again.
  start();
  sim::renameDevice("late", "Late");
  EXPECT_EQ(settle(), 2);
}

TEST_F(DeviceChangeMonitorTest, ANotificationQueuedAtStopCallsNothing) {
  start();
  sim::pauseNotifications(true);
  sim::addDevice(mic("usb"));
  sim::renameDevice("builtin", "renamed");
  monitor_->stop();
  sim::pauseNotifications(false);
  EXPECT_EQ(settle(), 0);
}

TEST_F(DeviceChangeMonitorTest, AFailingListenerAddIsLoggedAndTheRestKeepsWorking) {
  sim::failCall(
      {"AudioObjectAddPropertyListener", -50, 1, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice});
  sim::addDevice(mic("usb"));
  sim::flushNotifications();
  start();
  EXPECT_EQ(logs_
                .find(el::Level::Error,
                      "DeviceChangeMonitor::start exception: Failed to add default input device "
                      "listener OSStatus failed: 0xffffffce, -50")
                .size(),
            1u);
  EXPECT_TRUE(logs_.find(el::Level::Info, "DeviceChangeMonitor (mac) started.").empty());
  // The device list listener was added before the failure and still reports.
  sim::addDevice(mic("second"));
  EXPECT_EQ(settle(), 1);
  // Start never reached the name listeners; the rebuild after the list change added them.
  sim::renameDevice("usb", "USB");
  EXPECT_EQ(settle(), 2);
  sim::setDefaultInput("usb");
  EXPECT_EQ(settle(), 2);
  // Still "running": a second start does nothing until stop.
  start();
  EXPECT_EQ(logs_.find(el::Level::Error, "DeviceChangeMonitor::start exception:").size(), 1u);
}

TEST_F(DeviceChangeMonitorTest, ANameListenerThatCannotBeAddedIsOnlyAWarning) {
  sim::addDevice(mic("usb"));
  sim::flushNotifications();
  const AudioObjectID usb = sim::deviceId("usb");
  sim::failCall({"AudioObjectAddPropertyListener", kAudioHardwareBadObjectError, 1, usb, kAudioObjectPropertyName});
  start();
  EXPECT_EQ(logs_
                .find(el::Level::Warning, "Failed to add name listener for device " + std::to_string(usb) +
                                              ", status: " + std::to_string(kAudioHardwareBadObjectError))
                .size(),
            1u);
  sim::renameDevice("usb", "USB");
  sim::renameDevice("builtin", "Built-in");
  EXPECT_EQ(settle(), 1);
}

TEST_F(DeviceChangeMonitorTest, ACallbackThatThrowsEndsItsNotificationOnly) {
  monitor_->start([this] {
    calls_.fetch_add(1);
    throw std::runtime_error("boom");
  });
  {
    sim::NotificationBatch batch;
    sim::addDevice(mic("usb"));
    sim::setDefaultInput("usb");
  }
  EXPECT_EQ(settle(), 1);  // the second address of the notification was not handled
  EXPECT_EQ(logs_.find(el::Level::Error, "SystemPropertyListener exception: boom").size(), 1u);
  sim::renameDevice("usb", "USB");
  EXPECT_EQ(settle(), 2);
  EXPECT_EQ(logs_.find(el::Level::Error, "DevicePropertyListener exception: boom").size(), 1u);
}

// The owner may destroy the monitor from its own callback, also in the middle of a notification
// that carries more addresses: the rest of that notification goes with the monitor.
TEST_F(DeviceChangeMonitorTest, TheCallbackMayDestroyTheMonitorWhileABatchIsDelivered) {
  monitor_->start([this] {
    calls_.fetch_add(1);
    monitor_.reset();
  });
  {
    sim::NotificationBatch batch;
    sim::addDevice(mic("usb"));
    sim::setDefaultInput("usb");
  }
  EXPECT_EQ(settle(), 1);
  EXPECT_EQ(monitor_, nullptr);
}

TEST_F(DeviceChangeMonitorTest, DestroyingTheMonitorWaitsForACallbackInFlight) {
  std::atomic<bool> entered{false}, finished{false};
  monitor_->start([&] {
    entered = true;
    std::this_thread::sleep_for(150ms);
    finished = true;
  });
  sim::addDevice(mic("usb"));
  while (!entered) std::this_thread::sleep_for(1ms);
  monitor_.reset();
  EXPECT_TRUE(finished);  // the destructor returned only after the callback was done with the monitor
  sim::renameDevice("builtin", "renamed");
  sim::addDevice(mic("later"));
  sim::flushNotifications();
}

}  // namespace
