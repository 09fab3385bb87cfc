/*
 * Provides test fixtures for capture operations. RecordingPoster stands in for the callback
 * poster: it stores each posted call under a mutex and wakes waiters. TestClock offsets steady
 * time, so sleeps advance the offset instead of blocking, and quick-tick waits jump it to their
 * deadline. ScriptedPipeline replaces the media pipeline with scripted start and stop behaviour.
 * CaptureTest::SetUp resets the Sentry and CoreAudio simulations, creates temporary folders and
 * records the machine's counters. makeOperation wires a build seam that records every pipeline,
 * and TearDown drops those pipelines before checking the counters return to that baseline.
 */
#include "capture_test_support.h"

#include <easylogging++.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "../support/quiet_logs.h"
#include "SystemAudioSourceCoreTaps.h"
#include "media_pipeline/media_pipeline_builder.h"
#include "sentry_sim.h"

INITIALIZE_EASYLOGGINGPP

namespace capture_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

test_support::QuietLogs g_quiet;

}  // namespace

RecordingPoster::RecordingPoster(std::set<CaptureCallback> given) : given_(std::move(given)) {}

// On destruction, the poster copies its calls and sets the released flag through pointers the test
// supplies. Both pointers are dereferenced unconditionally, so they must be set and outlive the
// poster.
RecordingPoster::~RecordingPoster() {
  *callsAtRelease = calls_;
  *released = true;
}

std::set<CaptureCallback> RecordingPoster::allCallbacks() {
  return {CaptureCallback::onChunkReady, CaptureCallback::onPower,    CaptureCallback::onDeviceChange,
          CaptureCallback::onError,      CaptureCallback::onComplete, CaptureCallback::onKeepalive,
          CaptureCallback::onPtsStats};
}

std::set<CaptureCallback> RecordingPoster::allBut(CaptureCallback missing) {
  std::set<CaptureCallback> given = allCallbacks();
  given.erase(missing);
  return given;
}

bool RecordingPoster::has(CaptureCallback callback) const { return given_.count(callback) != 0; }

// The hook is copied under the lock but run without it, so the hook may itself call calls() or
// onPost. The call is appended only after the hook returns, so the hook never sees it in calls().
// The result is always true.
bool RecordingPoster::post(CaptureCallback callback, std::vector<CallbackArgument> arguments) {
  PostedCall call{callback, std::move(arguments)};
  std::function<void(const PostedCall&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(call);
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
  return true;
}

std::vector<PostedCall> RecordingPoster::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<PostedCall> RecordingPoster::callsOf(CaptureCallback callback) const {
  std::vector<PostedCall> out;
  for (const PostedCall& call : calls())
    if (call.callback == callback) out.push_back(call);
  return out;
}

// The predicate runs under the lock on the current calls, immediately and again after each post.
// The result is false if limit passes first.
bool RecordingPoster::waitFor(const std::function<bool(const std::vector<PostedCall>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(calls_); });
}

// For example, with calls onPower, onChunkReady, onPower and n = 2, waiting for onPower is
// satisfied by the second onPower.
bool RecordingPoster::waitForCount(CaptureCallback callback, size_t n, std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<PostedCall>& calls) {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                                 [&](const PostedCall& c) { return c.callback == callback; })) >= n;
      },
      limit);
}

void RecordingPoster::onPost(std::function<void(const PostedCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

TestClock::SteadyTime TestClock::steadyNow() { return std::chrono::steady_clock::now() + offset(); }

// No real time passes here. The duration is recorded, the offset moves forward by it, and only
// then does any hook from recordSleep run.
void TestClock::sleepFor(std::chrono::milliseconds duration) {
  const std::function<void()> hook = recordSleep(duration);
  advance(duration);
  if (hook) hook();
}

// Without quick ticks, the deadline is turned back into real time by subtracting the offset. With
// them, a 1 ms real wait is tried first; if not ready, the offset rises so steadyNow meets the
// deadline. For example, a deadline 5 s past real now with offset 2 s makes the offset 5 s. The
// max keeps the offset from moving backwards.
bool TestClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                          const std::function<bool()>& ready) {
  recordWait();
  if (!quickTicks_) return condition.wait_until(lock, deadline - offset(), ready);
  if (condition.wait_for(lock, 1ms, ready)) return true;
  {
    std::lock_guard own(mutex_);
    offset_ = std::max(offset_, deadline - std::chrono::steady_clock::now());
  }
  return ready();
}

void TestClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  offset_ += step;
}

std::chrono::nanoseconds TestClock::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

ScriptedPipeline::ScriptedPipeline(std::shared_ptr<std::condition_variable>& condition,
                                   std::shared_ptr<std::mutex>& mutex, Script script)
    : MediaPipeline(condition, mutex), script_(std::move(script)) {}

// The onStart hook runs first, then a possible throw, so a script with throwOnStart never reaches
// finish.
void ScriptedPipeline::start() {
  if (script_.onStart) script_.onStart();
  if (script_.throwOnStart) throw std::runtime_error("the device would not start");
  if (script_.finishOnStart) finish(*script_.finishOnStart);
}

void ScriptedPipeline::stop() {
  // The stop is counted before the hook and the possible throw, so a stop that throws is still
  // counted.
  ++stops_;
  if (script_.onStop) script_.onStop();
  if (script_.throwOnStop) throw std::runtime_error("the device would not stop");
}

const char* kindName(Kind kind) { return kind == Kind::SystemAudio ? "SystemAudio" : "Microphone"; }

const char* chunkSuffix(Kind kind) { return kind == Kind::SystemAudio ? "-system.wav" : "-mic.wav"; }

void CaptureTest::SetUp() {
  ::setenv("NORVA_SENTRY_NO_CRASH_BACKEND", "1", 1);
  sentry_sim::reset();
  data = std::make_unique<test_support::TempDir>();
  output = std::make_unique<test_support::TempDir>();
  fs::path files = data->path();
  fs::path database = data->path() / "reports";
  reporter.setupFromSentryPath(files, database, L"", "", "test");
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  coreaudio_sim::setPacing(coreaudio_sim::Pacing::Manual);
  coreaudio_sim::flushNotifications();
  // The baseline is taken after the machine is emptied, set to manual pacing and flushed, so
  // TearDown compares against that settled state.
  baseline = coreaudio_sim::counters();
}

void CaptureTest::TearDown() {
  {
    std::lock_guard lock(buildsMutex_);
    // Recorded pipelines are dropped first, so they no longer keep machine objects alive while the
    // counters are compared.
    builds_.clear();
  }
  settle();
  // Restart threads of a source may hold it a little longer.
  const bool back = eventually([&] {
    const coreaudio_sim::Counters now = coreaudio_sim::counters();
    return now.units == baseline.units && now.listeners == baseline.listeners && now.ioProcs == baseline.ioProcs &&
           now.taps == baseline.taps && now.aggregateDevices == baseline.aggregateDevices;
  });
  if (!back) {
    const coreaudio_sim::Counters now = coreaudio_sim::counters();
    // Each counter is reported as its difference from the baseline.
    ADD_FAILURE() << "left on the machine: units " << now.units - baseline.units << ", listeners "
                  << now.listeners - baseline.listeners << ", IOProcs " << now.ioProcs - baseline.ioProcs << ", taps "
                  << now.taps - baseline.taps << ", aggregate devices "
                  << now.aggregateDevices - baseline.aggregateDevices;
  }
  coreaudio_sim::clearFailures();
  coreaudio_sim::reset(coreaudio_sim::Machine::Empty);
  reporter.setDisabled();
  sentry_sim::reset();
  output.reset();
  data.reset();
}

std::shared_ptr<norva_capture::BaseCaptureOperation> CaptureTest::makeOperation(Kind kind,
                                                                                std::shared_ptr<RecordingPoster> poster,
                                                                                Factory factory, int32_t chunkMs,
                                                                                std::string deviceId,
                                                                                std::string folder) {
  // An empty folder means the fixture's output directory.
  if (folder.empty()) folder = output->path().string();
  // The given factory is used if set, otherwise the real builder. Each pipeline is recorded with
  // its condition and mutex, and waitForBuilds is woken.
  auto made = [this, kind, factory](BuildCall& call) {
    auto pipeline = factory ? factory(call) : buildReal(kind, call);
    std::lock_guard lock(buildsMutex_);
    builds_.push_back({pipeline, call.condition, call.mutex});
    buildsChanged_.notify_all();
    return pipeline;
  };
  if (kind == Kind::SystemAudio) {
    norva_capture::RealSystemAudioCaptureOperation::Seams seams;
    seams.clock = clock;
    seams.scanned = scanned;
    seams.build = [made](std::wstring& dir, norva_meetings::MediaTypeDescription& type, double seconds,
                         std::shared_ptr<std::condition_variable>& condition, std::shared_ptr<std::mutex>& mutex,
                         norva_meetings::GlobalObjects&, norva_meetings::PowerMeter::Observer level,
                         norva_meetings::SystemAudioSourceHooks hooks) {
      // A system audio build has no device id and no device observer, only source hooks. The
      // microphone build below is the reverse.
      BuildCall call{dir, type, seconds, "", condition, mutex, std::move(level), {}, std::move(hooks)};
      return made(call);
    };
    return std::make_shared<norva_capture::RealSystemAudioCaptureOperation>(
        norva_capture::SystemAudioCaptureConfig{folder, chunkMs, deviceId}, &globals, std::move(poster),
        std::move(seams));
  }
  norva_capture::RealMicrophoneCaptureOperation::Seams seams;
  seams.clock = clock;
  seams.scanned = scanned;
  seams.build = [made](std::wstring& dir, norva_meetings::MediaTypeDescription& type, double seconds,
                       const std::string& device, std::shared_ptr<std::condition_variable>& condition,
                       std::shared_ptr<std::mutex>& mutex, norva_meetings::GlobalObjects&,
                       norva_meetings::PowerMeter::Observer level,
                       std::function<void(const std::string&, const std::string&, bool)> deviceObserver) {
    BuildCall call{dir, type, seconds, device, condition, mutex, std::move(level), std::move(deviceObserver), {}};
    return made(call);
  };
  return std::make_shared<norva_capture::RealMicrophoneCaptureOperation>(
      norva_capture::MicrophoneCaptureConfig{folder, chunkMs, deviceId}, &globals, std::move(poster), std::move(seams));
}

std::shared_ptr<norva_meetings::MediaPipeline> CaptureTest::buildReal(Kind kind, BuildCall& call) {
  using norva_meetings::MediaPipelineBuilder;
  if (kind == Kind::SystemAudio)
    return MediaPipelineBuilder::buildSystemAudioRecording(call.outputDir, call.outType, call.chunkSeconds,
                                                           call.condition, call.mutex, globals,
                                                           std::move(call.levelObserver), std::move(call.sourceHooks));
  return MediaPipelineBuilder::buildMicrophoneRecording(call.outputDir, call.outType, call.chunkSeconds, call.deviceId,
                                                        call.condition, call.mutex, globals,
                                                        std::move(call.levelObserver), std::move(call.deviceObserver));
}

CaptureTest::Factory CaptureTest::scripted(std::vector<ScriptedPipeline::Script> scripts) {
  auto next = std::make_shared<size_t>(0);
  return [scripts = std::move(scripts), next](BuildCall& call) -> std::shared_ptr<norva_meetings::MediaPipeline> {
    // Builds take scripts in order, then keep reusing the last one. For example, with two scripts,
    // builds 0, 1 and 2 use scripts 0, 1 and 1. The shared counter keeps this order across copies
    // of the factory.
    const ScriptedPipeline::Script& script = scripts[std::min(*next, scripts.size() - 1)];
    ++*next;
    return std::make_shared<ScriptedPipeline>(call.condition, call.mutex, script);
  };
}

std::vector<Built> CaptureTest::builds() const {
  std::lock_guard lock(buildsMutex_);
  return builds_;
}

bool CaptureTest::waitForBuilds(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(buildsMutex_);
  return buildsChanged_.wait_for(lock, limit, [&] { return builds_.size() >= n; });
}

std::shared_ptr<ScriptedPipeline> CaptureTest::scriptedBuild(size_t i) const {
  // Throws std::out_of_range if there are fewer builds, and yields null if build i is not a
  // ScriptedPipeline.
  return std::dynamic_pointer_cast<ScriptedPipeline>(builds().at(i).pipeline);
}

void CaptureTest::record(AudioObjectID device, double seconds, double rate) {
  // Recording is stepped in cycles of 512 frames, at most 16 cycles per step. For example, 1 s at
  // 48000 Hz gives ceil(93.75) = 94 cycles, stepped as five batches of 16 then one of 14.
  const int cycles = static_cast<int>(std::ceil(seconds * rate / 512));
  for (int i = 0; i < cycles; i += 16) coreaudio_sim::step(device, std::min(16, cycles - i));
}

void CaptureTest::settle() {
  coreaudio_sim::flushNotifications();
  // The second flush delivers notifications raised during the pause.
  std::this_thread::sleep_for(20ms);
  coreaudio_sim::flushNotifications();
}

std::vector<std::string> CaptureTest::finalChunkNames(Kind kind) const {
  // This matches names such as "12.0000000-15.0000000-mic.wav". Sorting is by string, so the order
  // is lexical rather than numeric.
  const std::regex pattern(std::string(R"(\d+\.\d{7}-\d+\.\d{7})") + (kind == Kind::SystemAudio ? "-system" : "-mic") +
                           R"(\.wav)");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(output->path())) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, pattern)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> CaptureTest::temporaryChunkNames() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(output->path())) {
    const std::string name = entry.path().filename().string();
    // These are names starting with temp_chunk_, left in directory iteration order.
    if (name.rfind("temp_chunk_", 0) == 0) names.push_back(name);
  }
  return names;
}

std::vector<std::string> CaptureTest::eventsWith(const std::string& message) {
  std::vector<std::string> out;
  for (const std::string& event : sentry_sim::events())
    if (event.find("\"message\":\"" + message + "\"") != std::string::npos) out.push_back(event);
  return out;
}

void waitForStopRequest(norva_capture::BaseCaptureOperation& operation) {
  // An operation of neither capture kind is left alone.
  if (auto* system = dynamic_cast<norva_capture::SystemAudioCaptureOperation*>(&operation)) {
    system->WaitForStop();
  } else if (auto* microphone = dynamic_cast<norva_capture::MicrophoneCaptureOperation*>(&operation)) {
    microphone->WaitForStop();
  }
}

std::thread stopFromAnotherThread(norva_capture::BaseCaptureOperation& operation) {
  // The operation is captured by reference, so it must outlive the thread, and the caller must
  // join it.
  return std::thread([&operation] { operation.Stop(); });
}

// done runs at least once, even with a zero limit. Polling every 2 ms returns true as soon as done
// holds, or false once the limit has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> callNames(const std::vector<PostedCall>& calls) {
  std::vector<std::string> names;
  // Names stay in call order, for comparing whole sequences.
  for (const PostedCall& call : calls) names.push_back(norva_capture::captureCallbackName(call.callback));
  return names;
}

}  // namespace capture_test
