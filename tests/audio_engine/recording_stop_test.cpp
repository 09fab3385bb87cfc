// A recording run stopped by SIGTERM at the phases that a caller's signal can meet, each reached
// exactly: the signal is raised from the log line that marks the phase, on the thread that is in it.
// A run's stop flag is never cleared, so each test needs a process of its own (ctest runs them so).
#include <CoreAudioSim/Control.h>
#include <easylogging++.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/sim_devices.h"
#include "../support/temp_dir.h"
#include "GlobalObjects.h"
#include "ReporterSentry.h"
#include "engine/audio_recorder.h"
#include "engine/engine_run.h"

using namespace norva_meetings;

namespace {

constexpr const char* kRetry = "No valid device after context switch, retrying in 1 second...";
constexpr const char* kRestart = "Restarting pipeline due to PotentialDeviceContextSwitch...";
constexpr const char* kBuildMode = "Audio recording mode selected.";
constexpr const char* kRecording = "New chunk started with timestamp: ";  // audio reaches the chunks

// Every message logged, in order; runs an action on the logging thread when a message starts with
// its text, and lets the test wait for a message.
class LogScript : public el::LogDispatchCallback {
 public:
  void on(const std::string& prefix, std::function<void()> action) {
    std::lock_guard lock(mutex);
    actions[prefix] = std::move(action);
  }
  // The index of the first message from `from` on that starts with prefix, once logged (fails after
  // a minute).
  size_t waitFor(const std::string& prefix, size_t from = 0) {
    std::unique_lock lock(mutex);
    std::optional<size_t> found;
    const bool logged =
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return (found = indexOf(prefix, from)).has_value(); });
    EXPECT_TRUE(logged) << "not logged: " << prefix << "\n" << testing::PrintToString(messages);
    return found.value_or(messages.size());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return messages;
  }

 protected:
  void handle(const el::LogDispatchData* data) override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex);
      const std::string& message = data->logMessage()->message();
      messages.push_back(message);
      for (auto it = actions.begin(); it != actions.end(); ++it) {
        if (message.rfind(it->first, 0) != 0) continue;
        action = std::move(it->second);
        actions.erase(it);
        break;
      }
      changed.notify_all();
    }
    if (action) action();
  }

 private:
  std::optional<size_t> indexOf(const std::string& prefix, size_t from) const {
    for (size_t i = from; i < messages.size(); ++i)
      if (messages[i].rfind(prefix, 0) == 0) return i;
    return std::nullopt;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::map<std::string, std::function<void()>> actions;
};

size_t countOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  return std::count_if(lines.begin() + std::min(from, lines.size()), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return lines.size();
}

// On the calling thread: the handler has run when this returns.
void raiseStop() { raise(SIGTERM); }

class RecordingStop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(AudioRecorder::stopRequested()) << "each test needs a process of its own";
    coreaudio_sim::reset(coreaudio_sim::Machine::Default);
    el::Helpers::installLogDispatchCallback<LogScript>("recording-stop");
    script = el::Helpers::logDispatchCallback<LogScript>("recording-stop");
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
    el::Helpers::uninstallLogDispatchCallback<LogScript>("recording-stop");
  }

  // runPipelineWithRetry of a microphone recording in 1-second chunks, on a thread of its own.
  void startRun() {
    runner = std::thread([this] {
      try {
        result = runPipelineWithRetry(app_defs::AppOperatingMode::AudioCapture, parser, cv, mutex, globals);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  // Joins the run, which must have ended with 0 and nothing thrown; returns what it logged.
  std::vector<std::string> finishRun() {
    runner.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(result, MediaFilterError::Success);
    return script->lines();
  }
  // Once audio flows: a new default input (a device switch, status 50) or the only input gone.
  void switchDefaultInputWhenRecording() {
    script->waitFor(kRecording);
    coreaudio_sim::addDevice(test_support::microphone("usb-mic"));
    coreaudio_sim::setDefaultInput("usb-mic");
  }
  void removeTheMicrophoneWhenRecording() {
    script->waitFor(kRecording);
    coreaudio_sim::removeDevice("BuiltInMicrophoneDevice");
  }

  test_support::TempDir output;
  std::vector<std::wstring> args{
      L"engine",     L"--mode",       L"audio-capture",       L"--chunk-size", L"1", L"--recording-source",
      L"microphone", L"--output-dir", output.path().wstring()};
  std::vector<const wchar_t*> argv = [this] {
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& arg : args) pointers.push_back(arg.c_str());
    return pointers;
  }();
  CommandLineParser parser{static_cast<int>(argv.size()), argv.data()};
  ReporterSentry reporter;
  GlobalObjects globals{&reporter, 2, std::wstring()};
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  LogScript* script = nullptr;
  std::thread runner;
  std::optional<MediaFilterError> result;
  std::string error;
};

// The stop routine waits for the build under way; the pipeline starts and stops at once. The run
// ends only after the routine has.
TEST_F(RecordingStop, DuringABuild) {
  script->on("Starting microphone recording pipeline setup.", raiseStop);
  startRun();
  const std::vector<std::string> lines = finishRun();
  EXPECT_LT(indexOf(lines, "Received termination signal (15). Stopping recording."), lines.size());
  // The recorder is stopped by the routine, or gone before the routine could take the list.
  const size_t built = indexOf(lines, "Microphone recording pipeline setup complete.");
  EXPECT_LT(built, lines.size());
  EXPECT_EQ(countOf(lines, "Stopping recording for this instance.", 0),
            countOf(lines, "Stopping recording for this instance.", built));
  EXPECT_EQ(countOf(lines, "Starting ChunkedWavFileSinkBase."), 1u);
  EXPECT_EQ(countOf(lines, kRestart), 0u);
}

TEST_F(RecordingStop, BetweenTwoBuilds) {
  script->on(kRestart, raiseStop);
  startRun();
  switchDefaultInputWhenRecording();
  const std::vector<std::string> lines = finishRun();
  EXPECT_EQ(countOf(lines, kBuildMode, indexOf(lines, kRestart)), 0u);
  EXPECT_LT(indexOf(lines, "Received termination signal (15). Stopping recording."), lines.size());
}

// With the old recorder gone and the new one not yet made, the handlers are still ours.
TEST_F(RecordingStop, AtTheStartOfARebuild) {
  startRun();
  script->waitFor(kRecording);
  script->on(kBuildMode, raiseStop);
  switchDefaultInputWhenRecording();
  const std::vector<std::string> lines = finishRun();
  EXPECT_EQ(countOf(lines, kBuildMode), 2u);
  EXPECT_EQ(countOf(lines, "A termination signal was received before instance creation. Stopping immediately."), 1u);
}

TEST_F(RecordingStop, DuringTheRetryAfterALostDevice) {
  script->on(kRetry, raiseStop);
  startRun();
  removeTheMicrophoneWhenRecording();
  const std::vector<std::string> lines = finishRun();
  EXPECT_EQ(countOf(lines, kBuildMode), 2u);
  EXPECT_EQ(countOf(lines, kBuildMode, indexOf(lines, kRetry)), 0u);
}

// Without a stop, a device that is back within the second carries the recording on.
TEST_F(RecordingStop, AfterADeviceCameBackWithinTheSecond) {
  script->on(kRetry, [] { coreaudio_sim::addDevice(test_support::microphone("usb-mic")); });
  startRun();
  removeTheMicrophoneWhenRecording();
  const size_t active = script->waitFor("### ACTIVE AUDIO DEVICE:usb-mic");
  script->waitFor("Renaming chunk file ", active);  // a whole chunk from the device that came back
  raiseStop();
  EXPECT_EQ(countOf(finishRun(), kRetry), 1u);
}

}  // namespace
