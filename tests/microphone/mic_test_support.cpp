/*
 * Implements the fixture shared by the microphone tests. SetUp puts the simulator on an empty
 * machine with manual pacing and records its counters of audio units and property listeners.
 * makeSource wires a new source to the fixture's sink, globals and finish recorder. TearDown
 * settles, checks that both counters are back at the baseline, and then resets the simulator
 * again.
 */
#include "mic_test_support.h"

#include <thread>

#include "../support/quiet_logs.h"

INITIALIZE_EASYLOGGINGPP

namespace mic_test {

namespace {

// A file-scope object, so it is constructed during static initialisation, before any test runs,
// and lasts until the program exits.
test_support::QuietLogs g_quiet;

}  // namespace

void MicrophoneTest::SetUp() {
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  // The baseline is taken after the reset, so TearDown compares against the empty machine and
  // flags only what this test left behind.
  baseline = coreaudio_sim::counters();
}

void MicrophoneTest::TearDown() {
  // Settling first lets restart threads release units and listeners before they are counted.
  settle();
  const coreaudio_sim::Counters now = coreaudio_sim::counters();
  EXPECT_EQ(now.units, baseline.units) << "audio units left behind";
  EXPECT_EQ(now.listeners, baseline.listeners) << "property listeners left behind";
  coreaudio_sim::clearFailures();
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
}

std::shared_ptr<norva_meetings::MicrophoneAudioSource> MicrophoneTest::makeSource(
    norva_meetings::PowerMeter::Observer observer,
    norva_meetings::MicrophoneAudioSource::DeviceCallback deviceCallback) {
  // Notifications of the test's own set-up must not reach the source's listeners.
  coreaudio_sim::flushNotifications();
  auto source = std::make_shared<norva_meetings::MicrophoneAudioSource>(sink, globals, std::move(observer),
                                                                        std::move(deviceCallback));
  source->setFilterFinishStatusCallback(finishes.callback());
  return source;
}

void MicrophoneTest::settle() {
  coreaudio_sim::flushNotifications();
  // Threads that finish during the sleep may post more notifications; the second flush drains
  // those.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  coreaudio_sim::flushNotifications();
}

}  // namespace mic_test
