#include "CaptureExports.h"

#include <memory>
#include <optional>
#include <string>

#include "CaptureModule.h"
#include "CaptureOptions.h"
#include "NorvaModuleArgs.h"
#include "RecordingPermissions.h"
#include "ThreadSafeJsFunction.h"

namespace norva_capture {

namespace {

constexpr const char* kNotInitialized = "capture_core not initialized \u2014 call initializeCaptureCore first";

Napi::Value Throw(Napi::Error error) {
  error.ThrowAsJavaScriptException();
  return error.Env().Null();
}

bool Ready(Napi::Env env) {
  if (CaptureEngineReady()) return true;
  Napi::Error::New(env, kNotInitialized).ThrowAsJavaScriptException();
  return false;
}

template <typename Config>
Napi::Value CreateCapture(const Napi::CallbackInfo& info, bool systemAudio) {
  const Napi::Env env = info.Env();
  if (!Ready(env)) return env.Null();
  std::optional<CaptureOptions> options = ReadCaptureOptions(info, systemAudio);
  if (!options) return env.Null();
  Config config;
  config.outputDirectory = std::move(options->outputDirectory);
  config.chunkLengthMs = options->chunkLengthMs;
  config.deviceId = std::move(options->deviceId);
  std::optional<std::string> operationId;
  if constexpr (std::is_same_v<Config, SystemAudioCaptureConfig>) {
    operationId = StartSystemAudioCapture(std::move(config), std::move(options->callbacks), static_cast<napi_env>(env));
  } else {
    operationId = StartMicrophoneCapture(std::move(config), std::move(options->callbacks), static_cast<napi_env>(env));
  }
  if (!operationId) return Throw(Napi::Error::New(env, "Failed to register operation in engine"));
  Napi::Object result = Napi::Object::New(env);
  result.Set("operationId", *operationId);
  return result;
}

Napi::Value EndOperation(const Napi::CallbackInfo& info, bool (*end)(const std::string&)) {
  const Napi::Env env = info.Env();
  if (!Ready(env)) return env.Null();
  if (info.Length() < 1 || !info[0].IsString()) {
    return Throw(Napi::TypeError::New(env, "Expected (operationId: string)"));
  }
  return Napi::Boolean::New(env, end(info[0].As<Napi::String>().Utf8Value()));
}

// The promise of one microphone request, settled once on the JavaScript thread.
struct PendingMicAnswer {
  napi_deferred deferred;
};

void ResolveMicAnswer(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<std::string> answer(static_cast<std::string*>(data));
  if (env == nullptr) return;
  auto* pending = static_cast<PendingMicAnswer*>(context);
  if (pending->deferred == nullptr) return;
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, answer->data(), answer->size(), &text) != napi_ok) return;
  napi_resolve_deferred(env, pending->deferred, text);
  pending->deferred = nullptr;
}

// The system-audio probe on the host's worker pool; its promise is never rejected.
class SystemAudioPermissionWorker final : public Napi::AsyncWorker {
 public:
  SystemAudioPermissionWorker(Napi::Env env, std::shared_ptr<norva_meetings::GlobalObjects> globals)
      : Napi::AsyncWorker(env, "generic"), deferred(Napi::Promise::Deferred::New(env)), globals(std::move(globals)) {}

  Napi::Promise Promise() const { return deferred.Promise(); }

 protected:
  void Execute() override {
    if (globals) result = RunSystemAudioPermissionProbe(*globals);
  }
  void OnOK() override { deferred.Resolve(Napi::String::New(Env(), result)); }
  void OnError(const Napi::Error&) override { deferred.Resolve(Napi::String::New(Env(), "unknown")); }

 private:
  Napi::Promise::Deferred deferred;
  // Held, with its reporter, until the probe is done, whatever an uninitialize does meanwhile.
  std::shared_ptr<norva_meetings::GlobalObjects> globals;
  std::string result = "unknown";
};

}  // namespace

Napi::Value InitializeCaptureCore(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::optional<norva_meetings::ModuleArgs> args = norva_meetings::ReadModuleArgs(info);
  if (!args) return env.Null();
  if (const char* error = InitializeCaptureModule(*args, static_cast<napi_env>(env))) {
    return Throw(Napi::Error::New(env, error));
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value CreateSystemAudioCapture(const Napi::CallbackInfo& info) {
  return CreateCapture<SystemAudioCaptureConfig>(info, true);
}

Napi::Value CreateMicrophoneCapture(const Napi::CallbackInfo& info) {
  return CreateCapture<MicrophoneCaptureConfig>(info, false);
}

Napi::Value StopOperation(const Napi::CallbackInfo& info) { return EndOperation(info, StopCapture); }

Napi::Value CancelOperation(const Napi::CallbackInfo& info) { return EndOperation(info, CancelCapture); }

Napi::Value UninitializeCaptureCore(const Napi::CallbackInfo& info) {
  UninitializeCaptureModule(static_cast<napi_env>(info.Env()));
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value HasMicPermission(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), CurrentMicPermission());
}

Napi::Value RequestMicPermission(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return env.Null();
  std::shared_ptr<ThreadSafeJsFunction> resolver = ThreadSafeJsFunction::create(
      env, nullptr, "RequestMicPermission", ResolveMicAnswer, new PendingMicAnswer{deferred},
      [](napi_env, void* context) { delete static_cast<PendingMicAnswer*>(context); });
  if (!resolver) return env.Null();
  // The answer's thread holds the function until its one call is queued, then lets it go.
  RequestMicAccess([resolver](const char* answer) {
    auto* text = new std::string(answer);
    if (!resolver->call(text, napi_tsfn_blocking)) delete text;
  });
  return Napi::Value(env, promise);
}

Napi::Value CheckSystemAudioPermission(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  auto* worker = new SystemAudioPermissionWorker(env, SharedGlobalObjects());
  if (env.IsExceptionPending()) {
    delete worker;
    return env.Null();
  }
  const Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

}  // namespace norva_capture
