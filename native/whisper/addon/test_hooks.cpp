// Test-build exports that inject the faults the shipped addon can only meet in the wild: a GPU error,
// an allocation failure and a hung library call. Compiled only into build/Release/whisper_test.node.
//
//   __testSetGpuError(code, message|null)      records a GPU error now
//   __testGpuErrorDuringNext(point, code, message|null)
//                                              records it during the next library call at point, as a
//                                              GPU back end would (several calls record in order)
//   __testFailNextAllocation(point)            the next library call at point throws std::bad_alloc
//   __testHold(point, [text])                  library calls at point wait until __testRelease(point),
//                                              or until a log line containing text is written
//   __testRelease(point)                       lets waiting and later calls at point go on
//   __testHeld(point)                          how many calls wait at point now
//   __testSetWatchdogTimeout(ms)               the module watchdog's time-out
//   __testComputeThreads([capacity])           sets the process's budget of compute threads (when given)
//                                              and returns {capacity, inUse, waiting}
//   __testModelLoaded(whisper)                 whether the Whisper object holds a model
//   __testFlushLog()                           writes out the log lines still buffered
// point: "loadModel" or "transcribe". A held call sits inside its watch, so a test can make a hang last
// exactly until the watchdog has reported it, and no longer.
#include "test_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <easylogging++.h>

#include "compute_threads.h"
#include "gpu_errors.h"
#include "module.h"
#include "whisper_wrapper.h"

namespace norva_whisper::test_hooks {
namespace {

// A test that forgets to release does not hang the suite.
constexpr auto kHoldLimit = std::chrono::seconds(60);

struct PointState {
  std::atomic<bool> failNextAllocation{false};
  std::mutex lock;
  std::vector<std::pair<int, std::optional<std::string>>> gpuErrors;
  std::condition_variable released;
  bool holding = false;
  std::string releaseOnLog;  // not empty: a log line containing it releases the hold
  unsigned held = 0;
};
PointState g_points[2];

void release(PointState& s) {
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.holding = false;
    s.releaseOnLog.clear();
  }
  s.released.notify_all();
}

// Releases holds that wait for a log line.
class LogWatcher : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    const std::string& message = data->logMessage()->message();
    for (PointState& s : g_points) {
      bool matches;
      {
        std::lock_guard<std::mutex> lk(s.lock);
        matches = s.holding && !s.releaseOnLog.empty() && message.find(s.releaseOnLog) != std::string::npos;
      }
      if (matches) release(s);
    }
  }
};

PointState& stateFor(Point p) { return g_points[p == Point::ModelLoad ? 0 : 1]; }

Point pointArg(const Napi::CallbackInfo& info) {
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  if (name == "loadModel") return Point::ModelLoad;
  if (name == "transcribe") return Point::Recognition;
  throw Napi::TypeError::New(info.Env(), "point must be \"loadModel\" or \"transcribe\"");
}

Napi::Value SetGpuError(const Napi::CallbackInfo& info) {
  const int code = info[0].As<Napi::Number>().Int32Value();
  if (info[1].IsString()) {
    GpuErrorState::instance().set(code, info[1].As<Napi::String>().Utf8Value().c_str());
  } else {
    GpuErrorState::instance().set(code, nullptr);
  }
  return info.Env().Undefined();
}

Napi::Value GpuErrorDuringNext(const Napi::CallbackInfo& info) {
  PointState& s = stateFor(pointArg(info));
  std::optional<std::string> message;
  if (info[2].IsString()) {
    message = info[2].As<Napi::String>().Utf8Value();
  }
  std::lock_guard<std::mutex> lk(s.lock);
  s.gpuErrors.emplace_back(info[1].As<Napi::Number>().Int32Value(), std::move(message));
  return info.Env().Undefined();
}

Napi::Value FailNextAllocation(const Napi::CallbackInfo& info) {
  stateFor(pointArg(info)).failNextAllocation = true;
  return info.Env().Undefined();
}

Napi::Value Hold(const Napi::CallbackInfo& info) {
  PointState& s = stateFor(pointArg(info));
  std::lock_guard<std::mutex> lk(s.lock);
  s.holding = true;
  s.releaseOnLog = info.Length() > 1 && info[1].IsString() ? info[1].As<Napi::String>().Utf8Value() : "";
  return info.Env().Undefined();
}

Napi::Value Release(const Napi::CallbackInfo& info) {
  release(stateFor(pointArg(info)));
  return info.Env().Undefined();
}

Napi::Value Held(const Napi::CallbackInfo& info) {
  PointState& s = stateFor(pointArg(info));
  std::lock_guard<std::mutex> lk(s.lock);
  return Napi::Number::New(info.Env(), s.held);
}

Napi::Value SetWatchdogTimeout(const Napi::CallbackInfo& info) {
  if (auto watchdog = moduleWatchdog()) {
    watchdog->setTimeout(info[0].As<Napi::Number>().Uint32Value());
    return Napi::Boolean::New(info.Env(), true);
  }
  return Napi::Boolean::New(info.Env(), false);
}

Napi::Value ComputeThreadsState(const Napi::CallbackInfo& info) {
  ComputeThreads& budget = ComputeThreads::process();
  if (info.Length() > 0 && info[0].IsNumber()) budget.setCapacity(info[0].As<Napi::Number>().Uint32Value());
  Napi::Object state = Napi::Object::New(info.Env());
  state.Set("capacity", budget.capacity());
  state.Set("inUse", budget.inUse());
  state.Set("waiting", budget.waiting());
  return state;
}

Napi::Value ModelLoaded(const Napi::CallbackInfo& info) {
  const WhisperWrapper* wrapper = WhisperWrapper::Unwrap(info[0].As<Napi::Object>());
  return Napi::Boolean::New(info.Env(), wrapper->context() != nullptr);
}

Napi::Value FlushLog(const Napi::CallbackInfo& info) {
  el::Loggers::flushAll();
  return info.Env().Undefined();
}

}  // namespace

void at(Point point) {
  PointState& s = stateFor(point);
  {
    std::unique_lock<std::mutex> lk(s.lock);
    if (s.holding) {
      ++s.held;
      s.released.wait_for(lk, kHoldLimit, [&] { return !s.holding; });
      --s.held;
    }
    for (const auto& [code, message] : s.gpuErrors) {
      GpuErrorState::instance().set(code, message ? message->c_str() : nullptr);
    }
    s.gpuErrors.clear();
  }
  if (s.failNextAllocation.exchange(false)) {
    throw std::bad_alloc();
  }
}

void registerExports(Napi::Env env, Napi::Object exports) {
  el::Helpers::installLogDispatchCallback<LogWatcher>("test-hooks-hold");
  exports.Set("__testSetGpuError", Napi::Function::New(env, SetGpuError));
  exports.Set("__testGpuErrorDuringNext", Napi::Function::New(env, GpuErrorDuringNext));
  exports.Set("__testFailNextAllocation", Napi::Function::New(env, FailNextAllocation));
  exports.Set("__testHold", Napi::Function::New(env, Hold));
  exports.Set("__testRelease", Napi::Function::New(env, Release));
  exports.Set("__testHeld", Napi::Function::New(env, Held));
  exports.Set("__testSetWatchdogTimeout", Napi::Function::New(env, SetWatchdogTimeout));
  exports.Set("__testComputeThreads", Napi::Function::New(env, ComputeThreadsState));
  exports.Set("__testModelLoaded", Napi::Function::New(env, ModelLoaded));
  exports.Set("__testFlushLog", Napi::Function::New(env, FlushLog));
}

}  // namespace norva_whisper::test_hooks
