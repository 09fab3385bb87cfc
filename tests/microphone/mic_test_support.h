// Shared pieces of the microphone source tests: quiet logs that tests can read, the recording sink
// and finish-status recorder of the source tests, and a fixture that starts every test on an empty
// simulated machine.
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

#include "../support/log_capture.h"
#include "../support/sim_devices.h"
#include "../support/source_test_doubles.h"
#include "GlobalObjects.h"
#include "MicrophoneAudioSource.h"
#include "ReporterSentry.h"

namespace mic_test {

// Records every log line from construction on.
using test_support::FinishRecorder;
using test_support::LogCapture;
using test_support::ReceivedPacket;
using RecordingSink = test_support::HoldingSink;

// Every test starts on an empty machine with manual pacing and ends with nothing of the source left.
class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<norva_meetings::MicrophoneAudioSource> makeSource(
      norva_meetings::PowerMeter::Observer observer = [](float) {},
      norva_meetings::MicrophoneAudioSource::DeviceCallback deviceCallback = {});
  // Lets restart threads finish and notifications drain.
  static void settle();

  norva_meetings::ReporterSentry reporter;
  norva_meetings::GlobalObjects globals{&reporter, 2, std::wstring()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  FinishRecorder finishes;
  coreaudio_sim::Counters baseline;
};

using test_support::microphone;

}  // namespace mic_test
