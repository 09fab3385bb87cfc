// Test-build exports that inject the faults the shipped addon can only meet in the wild: a GPU error,
// an allocation failure and a hung library call. Compiled only into build/Release/whisper_test.node.
//
//   __testSetGpuError(code, message|null)      records a GPU error now
//   __testGpuErrorDuringNext(point, code, message|null)
//                                              records it during the next library call at point, as a
//                                              GPU back end would (several calls record in order)
//   __testFailNextAllocation(point)            the next library call at point throws std::bad_alloc
//   __testDelay(point, ms)                     every library call at point first sleeps ms (0 ends it)
//   __testSetWatchdogTimeout(ms)               the module watchdog's time-out
//   __testModelLoaded(whisper)                 whether the Whisper object holds a model
//   __testFlushLog()                           writes out the log lines still buffered
// point: "loadModel" or "transcribe".
#include "test_hooks.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <easylogging++.h>

#include "gpu_errors.h"
#include "module.h"
#include "whisper_wrapper.h"

namespace norva_whisper::test_hooks {
namespace {

struct PointState {
  std::atomic<bool> failNextAllocation{false};
  std::atomic<unsigned> delayMs{0};
  std::mutex lock;
  std::vector<std::pair<int, std::optional<std::string>>> gpuErrors;
};
PointState g_points[2];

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

Napi::Value Delay(const Napi::CallbackInfo& info) {
  stateFor(pointArg(info)).delayMs = info[1].As<Napi::Number>().Uint32Value();
  return info.Env().Undefined();
}

Napi::Value SetWatchdogTimeout(const Napi::CallbackInfo& info) {
  if (auto watchdog = moduleWatchdog()) {
    watchdog->setTimeout(info[0].As<Napi::Number>().Uint32Value());
    return Napi::Boolean::New(info.Env(), true);
  }
  return Napi::Boolean::New(info.Env(), false);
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
  if (const unsigned ms = s.delayMs.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  {
    std::lock_guard<std::mutex> lk(s.lock);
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
  exports.Set("__testSetGpuError", Napi::Function::New(env, SetGpuError));
  exports.Set("__testGpuErrorDuringNext", Napi::Function::New(env, GpuErrorDuringNext));
  exports.Set("__testFailNextAllocation", Napi::Function::New(env, FailNextAllocation));
  exports.Set("__testDelay", Napi::Function::New(env, Delay));
  exports.Set("__testSetWatchdogTimeout", Napi::Function::New(env, SetWatchdogTimeout));
  exports.Set("__testModelLoaded", Napi::Function::New(env, ModelLoaded));
  exports.Set("__testFlushLog", Napi::Function::New(env, FlushLog));
}

}  // namespace norva_whisper::test_hooks
