// The device monitor addon's module: its exports, and the initializer and uninitializer of the
// module-wide objects (logging under the tag "audiosession", the error reporter, GlobalObjects).
#include <napi.h>

#include <mutex>

#include "AudioDevicesMonitorNode.h"
#include "ModuleRuntime.h"
#include "easylogging++.h"
#include "napi_guard.h"
#include "string_utils.h"
#include "test_hooks.h"

INITIALIZE_EASYLOGGINGPP

namespace {

using norva_meetings::AudioDevicesMonitorNode;
using norva_meetings::ModuleRuntime;
using norva_meetings::ModuleStartOptions;
using norva_meetings::stringToWstring;

Napi::Value InitializeAudioMonitor(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 5 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString() || !info[3].IsBoolean() ||
      !info[4].IsString()) {
    Napi::TypeError::New(env,
                         "Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, "
                         "appVersion: string, [disableSentry: boolean])")
        .ThrowAsJavaScriptException();
    return env.Null();
  }
  ModuleStartOptions options;
  options.filesPath = stringToWstring(info[0].As<Napi::String>().Utf8Value());
  options.userEmail = stringToWstring(info[1].As<Napi::String>().Utf8Value());
  options.moduleDir = info[2].As<Napi::String>().Utf8Value();
  options.logToStdout = info[3].As<Napi::Boolean>().Value();
  options.appVersion = info[4].As<Napi::String>().Utf8Value();
  options.disableSentry = info.Length() > 5 && info[5].IsBoolean() && info[5].As<Napi::Boolean>().Value();
  options.logTag = "audiosession";
  options.reporterFailure = "Failed to create reporter";
  options.recordWorkPath = false;
  // Started monitors report through the record: they stop before it is replaced.
  options.releaseRecord = AudioDevicesMonitorNode::stopAllStarted;

  std::lock_guard lock(AudioDevicesMonitorNode::lifecycleMutex());
  if (const char* error = ModuleRuntime::instance().initialize(options)) {
    Napi::TypeError::New(env, error).ThrowAsJavaScriptException();
    return env.Null();
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value UninitializeAudioMonitor(const Napi::CallbackInfo& info) {
  std::lock_guard lock(AudioDevicesMonitorNode::lifecycleMutex());
  ModuleRuntime::instance().uninitialize(AudioDevicesMonitorNode::stopAllStarted);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  AudioDevicesMonitorNode::Init(env, exports);
  exports.Set("initializeAudioMonitor", norva_napi::GuardedFn(env, "initializeAudioMonitor", InitializeAudioMonitor));
  norva_napi::test_hooks::Register(env, exports);
  exports.Set("uninitializeAudioMonitor",
              norva_napi::GuardedFn(env, "uninitializeAudioMonitor", UninitializeAudioMonitor));
  return exports;
}

}  // namespace

NODE_API_MODULE(device_watch, InitAll)
