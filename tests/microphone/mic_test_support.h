// Shared pieces of the microphone source tests: quiet logs that tests can read, a recording sink,
// a finish-status recorder and a fixture that starts every test on an empty simulated machine.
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
#include "GlobalObjects.h"
#include "MicrophoneAudioSource.h"
#include "ReporterSentry.h"

namespace mic_test {

// Records every log line from construction on.
using test_support::LogCapture;

struct ReceivedPacket {
  int64_t timestamp;
  std::vector<uint8_t> bytes;
  std::chrono::system_clock::time_point arrival;
};

// Keeps a copy of every packet; can be told to throw from push.
class RecordingSink : public norva_meetings::IMediaSink {
 public:
  void start() override {}
  void stop() override {}
  void push(int streamId, const std::shared_ptr<norva_meetings::MediaPacketSample>& packet) override;

  std::vector<ReceivedPacket> packets() const;
  size_t packetCount() const;
  void throwOnPush(std::function<void()> thrower);

 private:
  mutable std::mutex mutex_;
  std::vector<ReceivedPacket> packets_;
  std::function<void()> thrower_;
};

// Collects finish statuses; waits for them with a time limit.
class FinishRecorder {
 public:
  norva_meetings::FilterFinishStatusCallback callback();
  // True when at least n statuses arrived within the limit.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  std::vector<int> statuses() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
};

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

// A float microphone with the given input channels (and nothing on the output side).
coreaudio_sim::DeviceSpec microphone(const std::string& uid, UInt32 channels = 1, double rate = 48000.0);

}  // namespace mic_test
