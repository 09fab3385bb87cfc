// The capture addon's module: its exports in their fixed order, the terminate handler, and the
// clean-up that uninitializes the module when its environment or the process ends first.
#include <napi.h>

#include <cstdlib>
#include <mutex>

#include "CaptureExports.h"
#include "CaptureModule.h"
#include "TerminateHandler.h"
#include "easylogging++.h"
#include "napi_guard.h"
#include "test_hooks.h"

INITIALIZE_EASYLOGGINGPP

namespace norva_capture {

namespace {

using Export = Napi::Value (*)(const Napi::CallbackInfo&);

// Sets a guarded function on exports; a failure leaves its JavaScript error pending and the next
// export is still tried.
void ExportFunction(Napi::Env env, Napi::Object exports, const char* name, Export fn) {
  const Napi::Function function = norva_napi::GuardedFn(env, name, fn);
  if (!function.IsEmpty()) exports.Set(name, function);
}

void EnvironmentEnding(void* environment) { CaptureModuleEnvironmentEnding(environment); }

void ProcessExiting() { CaptureModuleProcessExiting(); }

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  InstallTerminateHandler();
  // A worker's end, or the main thread's at a natural exit, runs the environment's clean-up; a
  // process.exit() runs only the process's exit handlers, before the module's static objects go.
  napi_add_env_cleanup_hook(env, EnvironmentEnding, static_cast<napi_env>(env));
  static std::once_flag exitHandler;
  std::call_once(exitHandler, [] { std::atexit(ProcessExiting); });

  ExportFunction(env, exports, "initializeCaptureCore", InitializeCaptureCore);
  norva_napi::test_hooks::Register(env, exports);
  const struct {
    const char* name;
    Export fn;
  } rest[] = {
      {"createSystemAudioCapture", CreateSystemAudioCapture},
      {"createMicrophoneCapture", CreateMicrophoneCapture},
      {"stopOperation", StopOperation},
      {"cancelOperation", CancelOperation},
      {"uninitializeCaptureCore", UninitializeCaptureCore},
      {"hasMicPermission", HasMicPermission},
      {"requestMicPermission", RequestMicPermission},
      {"checkSystemAudioPermission", CheckSystemAudioPermission},
  };
  for (const auto& entry : rest) ExportFunction(env, exports, entry.name, entry.fn);
  return exports;
}

}  // namespace

}  // namespace norva_capture

static Napi::Object InitCaptureCore(Napi::Env env, Napi::Object exports) { return norva_capture::Init(env, exports); }

NODE_API_MODULE(capture_core, InitCaptureCore)
