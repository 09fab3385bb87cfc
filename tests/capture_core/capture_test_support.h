// Shared pieces of the capture core tests: a poster that records the calls an operation makes in
// place of the JavaScript host, a clock whose sleeps take no time, pipelines that do what a test
// scripts, and a fixture that builds operations of either kind on the simulated machine and ends
// every test with the machine as it found it.
#pragma once

#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/clock_recorder.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "CaptureCallbacks.h"
#include "GlobalObjects.h"
#include "RealMicrophoneCaptureOperation.h"
#include "RealSystemAudioCaptureOperation.h"
#include "ReporterSentry.h"
#include "media_pipeline/media_pipeline.h"
#include "steady_time_source.h"
#include "system_audio_source_hooks.h"

namespace capture_test {

using norva_capture::CallbackArgument;
using norva_capture::CaptureCallback;
using test_support::LogCapture;

struct PostedCall {
  CaptureCallback callback;
  std::vector<CallbackArgument> arguments;

  const std::string& text(size_t i) const { return std::get<std::string>(arguments.at(i)); }
  double number(size_t i) const { return std::get<double>(arguments.at(i)); }
  bool flag(size_t i) const { return std::get<bool>(arguments.at(i)); }
};

// Stands in for the JavaScript host: keeps every call in the order of posting.
class RecordingPoster : public norva_capture::CallbackPoster {
 public:
  // given: the functions the "option object" had; all seven by default.
  explicit RecordingPoster(std::set<CaptureCallback> given = allCallbacks());
  ~RecordingPoster() override;

  static std::set<CaptureCallback> allCallbacks();
  static std::set<CaptureCallback> allBut(CaptureCallback missing);

  bool has(CaptureCallback callback) const override;
  bool post(CaptureCallback callback, std::vector<CallbackArgument> arguments) override;

  std::vector<PostedCall> calls() const;
  std::vector<PostedCall> callsOf(CaptureCallback callback) const;
  // Waits (real time) until done(calls) holds.
  bool waitFor(const std::function<bool(const std::vector<PostedCall>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitForCount(CaptureCallback callback, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Runs inside post, before the call is kept; a throw from it fails the post.
  void onPost(std::function<void(const PostedCall&)> hook);
  // Set when the poster is destroyed (the operation let its queue go), with the calls it had then.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::vector<PostedCall>> callsAtRelease = std::make_shared<std::vector<PostedCall>>();

 private:
  const std::set<CaptureCallback> given_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PostedCall> calls_;
  std::function<void(const PostedCall&)> hook_;
};

// Steady time is real time plus what the test added; sleeps return at once and add their length.
// Waits are counted. Real ticks wait on the condition as the real clock does; quick ticks end each
// wait after a millisecond of real time and move the clock to its deadline.
class TestClock : public norva_meetings::SteadyTimeSource, public test_support::ClockRecorder {
 public:
  explicit TestClock(bool quickTicks = false) : quickTicks_(quickTicks) {}

  SteadyTime steadyNow() override;
  void sleepFor(std::chrono::milliseconds duration) override;
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                 const std::function<bool()>& ready) override;

  void advance(std::chrono::nanoseconds step);

 private:
  std::chrono::nanoseconds offset() const;

  const bool quickTicks_;
  mutable std::mutex mutex_;
  std::chrono::nanoseconds offset_{0};
};

// A pipeline without elements that does what the test says: finish with a status when started,
// throw from start or stop, run hooks in them.
class ScriptedPipeline : public norva_meetings::MediaPipeline {
 public:
  struct Script {
    std::optional<norva_meetings::MediaFilterError> finishOnStart;
    std::function<void()> onStart;
    std::function<void()> onStop;
    bool throwOnStart = false;
    bool throwOnStop = false;
  };

  ScriptedPipeline(std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
                   Script script);

  void start() override;
  void stop() override;
  int stops() const { return stops_.load(); }
  // A filter's finish, as the pipeline's elements report it.
  void finish(norva_meetings::MediaFilterError status) { onError(status); }

 private:
  Script script_;
  std::atomic<int> stops_{0};
};

enum class Kind { SystemAudio, Microphone };
const char* kindName(Kind kind);
// "-system.wav" or "-mic.wav".
const char* chunkSuffix(Kind kind);

// What the loop hands a pipeline factory, whatever the kind.
struct BuildCall {
  std::wstring outputDir;
  norva_meetings::MediaTypeDescription outType;
  double chunkSeconds;
  std::string deviceId;
  std::shared_ptr<std::condition_variable> condition;
  std::shared_ptr<std::mutex> mutex;
  norva_meetings::PowerMeter::Observer levelObserver;
  std::function<void(const std::string&, const std::string&, bool)> deviceObserver;  // microphone only
  norva_meetings::SystemAudioSourceHooks sourceHooks;                                // system audio only
};

// One pipeline a factory made, with the condition and mutex it was made over.
struct Built {
  std::shared_ptr<norva_meetings::MediaPipeline> pipeline;
  std::shared_ptr<std::condition_variable> condition;
  std::shared_ptr<std::mutex> mutex;
};

// Every test starts on an empty machine (manual pacing) with a reporter that keeps its events, and
// ends with no unit, listener, IOProc, tap or aggregate device left.
class CaptureTest : public ::testing::Test {
 protected:
  using Factory = std::function<std::shared_ptr<norva_meetings::MediaPipeline>(BuildCall&)>;

  void SetUp() override;
  void TearDown() override;

  // An operation of the kind, recording into `folder` (the test's output folder by default) in
  // chunks of chunkMs, built by `factory` (the pipeline builder when empty). The builds it makes
  // are kept in builds().
  std::shared_ptr<norva_capture::BaseCaptureOperation> makeOperation(Kind kind, std::shared_ptr<RecordingPoster> poster,
                                                                     Factory factory = {}, int32_t chunkMs = 1000,
                                                                     std::string deviceId = "",
                                                                     std::string folder = "");
  // The pipeline builder for the kind.
  std::shared_ptr<norva_meetings::MediaPipeline> buildReal(Kind kind, BuildCall& call);
  // A factory of scripted pipelines: the n-th build gets scripts[n] (the last one repeats).
  Factory scripted(std::vector<ScriptedPipeline::Script> scripts);
  std::vector<Built> builds() const;
  bool waitForBuilds(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::shared_ptr<ScriptedPipeline> scriptedBuild(size_t i) const;

  // Runs `seconds` of a device's cycles (manual pacing).
  static void record(AudioObjectID device, double seconds, double rate = 48000.0);
  static void settle();
  // Chunk files in the folder: final names of the kind, and every "temp_chunk_" file.
  std::vector<std::string> finalChunkNames(Kind kind) const;
  std::vector<std::string> temporaryChunkNames() const;
  // The events the reporter kept whose message is exactly `message`.
  static std::vector<std::string> eventsWith(const std::string& message);

  std::unique_ptr<test_support::TempDir> data;
  std::unique_ptr<test_support::TempDir> output;
  norva_meetings::ReporterSentry reporter;
  norva_meetings::GlobalObjects globals{&reporter, 2, std::wstring()};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::function<void(const norva_capture::ChunkPoller::Stats&)> scanned;
  coreaudio_sim::Counters baseline;

 private:
  mutable std::mutex buildsMutex_;
  mutable std::condition_variable buildsChanged_;
  std::vector<Built> builds_;
};

// Blocks until Stop or Cancel has asked the operation's loop to end (from any thread but the
// operation's own worker, which waits for it).
void waitForStopRequest(norva_capture::BaseCaptureOperation& operation);
// Stop from another thread, as JavaScript would while the worker is busy; returns that thread.
std::thread stopFromAnotherThread(norva_capture::BaseCaptureOperation& operation);

// Polls until done() holds or the limit (real time) has passed; returns done().
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Names of the calls, in order ("onChunkReady", ...).
std::vector<std::string> callNames(const std::vector<PostedCall>& calls);

}  // namespace capture_test
