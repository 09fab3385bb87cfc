// The device monitor addon's module: its exports, and the initializer and uninitializer of the
// module-wide objects (logging under the tag "audiosession", the error reporter, GlobalObjects).
#include <napi.h>

#include <mutex>
#include <optional>

#include "AudioDevicesMonitorNode.h"
#include "ModuleRuntime.h"
#include "NorvaModuleArgs.h"
#include "easylogging++.h"
#include "napi_guard.h"
#include "string_utils.h"
#include "test_hooks.h"

INITIALIZE_EASYLOGGINGPP

namespace {

using norva_meetings::AudioDevicesMonitorNode;
using norva_meetings::ModuleArgs;
using norva_meetings::ModuleRuntime;
using norva_meetings::ModuleStartOptions;
using norva_meetings::ReadModuleArgs;
using norva_meetings::stringToWstring;

// Without usable arguments this returns null, with the TypeError that ReadModuleArgs threw still
// pending.
Napi::Value InitializeAudioMonitor(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::optional<ModuleArgs> args = ReadModuleArgs(info);
  if (!args) return env.Null();
  ModuleStartOptions options;
  // ModuleStartOptions holds these texts as byte-widened wide strings.
  options.filesPath = stringToWstring(args->filesPath);
  options.userEmail = stringToWstring(args->userEmail);
  options.moduleDir = args->moduleDir;
  options.logToStdout = args->logToStdout;
  options.appVersion = args->appVersion;
  options.disableSentry = args->disableSentry;
  options.logTag = "audiosession";
  options.reporterFailure = "Failed to create reporter";
  // This addon leaves GlobalObjects::workPath empty.
  options.recordWorkPath = false;
  // Started monitors report through the record: they stop before it is replaced.
  options.releaseRecord = AudioDevicesMonitorNode::stopAllStarted;

  // stopAllStarted, which releaseRecord runs, needs its caller to hold this lock. Holding it
  // through the whole initialize also keeps monitors on other threads from starting or stopping
  // while the record is being replaced.
  std::lock_guard lock(AudioDevicesMonitorNode::lifecycleMutex());
  // A non-null result is the message for hooks or a reporter that could not be made; logging and
  // reporter failures throw instead and reach the guard around this function.
  if (const char* error = ModuleRuntime::instance().initialize(options)) {
    Napi::TypeError::New(env, error).ThrowAsJavaScriptException();
    return env.Null();
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value UninitializeAudioMonitor(const Napi::CallbackInfo& info) {
  std::lock_guard lock(AudioDevicesMonitorNode::lifecycleMutex());
  // Under the same lock, every started monitor stops here before the GlobalObjects it reports
  // through goes away.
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
