// Shared pieces of the system-audio source tests: a clock that tests move forward, the recording
// sink and finish-status recorder of the source tests, and a fixture that starts every
// test on a machine with one output device and ends it with nothing of the source left.
#pragma once

#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/clock_recorder.h"
#include "../support/log_capture.h"
#include "../support/sim_devices.h"
#include "../support/source_test_doubles.h"
#include "../support/temp_dir.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "SystemAudioSourceCoreTaps.h"

namespace system_audio_test {

using test_support::LogCapture;

// Real time plus an offset that tests add to. Host times map to the wall clock through a fixed
// anchor, so a frozen clock gives exact stamps. Sleeps return at once, are recorded and move the
// clock on; timed waits poll the clock, so a move wakes them within a millisecond.
class TestClock : public norva_meetings::SystemAudioTimeSource, public test_support::ClockRecorder {
 public:
  TestClock();

  uint64_t wallTicks(uint64_t hostTime) override;
  uint64_t wallNow() override;
  SteadyTime steadyNow() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::function<bool()>& ready) override;

  void advance(std::chrono::nanoseconds step);
  // From now on "now" is this host time (plus what advance adds).
  void freezeAt(uint64_t hostTime);

 private:
  uint64_t hostNow() const;

  const uint64_t anchorHost_;
  const uint64_t anchorWall_;
  const std::chrono::steady_clock::time_point anchorSteady_;
  mutable std::mutex mutex_;
  int64_t offsetNanos_ = 0;
  bool frozen_ = false;
  uint64_t frozenHost_ = 0;
};

using test_support::FinishRecorder;
using test_support::ReceivedPacket;
using RecordingSink = test_support::HoldingSink;

using test_support::Aggregate;
using test_support::aggregates;

// An interleaved Float32 buffer list of one buffer, for calling the I/O procedure directly.
struct DirectBuffer {
  explicit DirectBuffer(size_t frames, UInt32 channels = 2, float value = 0.25f);
  std::vector<float> samples;
  AudioBufferList list{};
};

// Each test starts on a machine with one output device "spk" (2 channels, 48 kHz) as the default,
// manual pacing and a reporter that keeps events; it ends with no tap, aggregate device, IOProc or
// listener left.
class SystemAudioTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps> makeSource(
      bool ignoreDefaultDeviceChanges = false, norva_meetings::PowerMeter::Observer observer = [](float) {});
  // A source made, configured and started; aggregate is its device.
  std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps> startSource();
  // Lets the last reference go and waits until the machine holds nothing of the test's sources.
  void releaseSource(std::shared_ptr<norva_meetings::SystemAudioSourceCoreTaps>& source);
  // The machine's counters are where the test started (plus what it knowingly leaves).
  bool atBaseline() const;
  // Waits until they are (real time limit); a failure of the test when they are not.
  bool waitForBaseline(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Moves the clock on and waits until the watchdog has looked (it begins its next wait) or a status came.
  void advanceWatchdog(std::chrono::seconds step);
  // Events reported since the test began whose message is exactly `message`.
  static std::vector<std::string> eventsWith(const std::string& message);
  static void settle();

  std::unique_ptr<test_support::TempDir> data;
  norva_meetings::ReporterSentry reporter;
  norva_meetings::GlobalObjects globals{&reporter, 2, std::wstring()};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // What makeSource gives each source it makes.
  norva_meetings::SystemAudioSourceHooks hooks;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FinishRecorder finishes;
  coreaudio_sim::Counters baseline;
  Aggregate aggregate;
  // Objects a test knowingly leaves (a destruction the platform refused).
  coreaudio_sim::Counters leftover;
};

using test_support::speakers;
// Polls until done() holds or the limit (real time) has passed; returns done().
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the event's text holds `fragment`.
bool has(const std::string& event, const std::string& fragment);

}  // namespace system_audio_test
