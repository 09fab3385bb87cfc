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

// One system-audio probe on the host's worker pool; its promise is never rejected. Built on the C
// interface, whose failures leave every handle null: node-addon-api's promise and worker leave theirs
// unset when the environment is going away, and hand that garbage back.
struct PermissionProbe {
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  // Held, with its reporter, until the probe is done, whatever an uninitialize does meanwhile.
  std::shared_ptr<norva_meetings::GlobalObjects> globals;
  std::string verdict = "unknown";
};

void ResolveProbe(napi_env env, PermissionProbe& probe) {
  napi_value verdict = nullptr;
  // Fails only when the environment is going away: there is nobody left to tell.
  if (napi_create_string_utf8(env, probe.verdict.data(), probe.verdict.size(), &verdict) == napi_ok) {
    napi_resolve_deferred(env, probe.deferred, verdict);
  }
}

void RunProbe(napi_env, void* data) {
  auto* probe = static_cast<PermissionProbe*>(data);
  if (probe->globals) probe->verdict = RunSystemAudioPermissionProbe(*probe->globals);
}

void SettleProbe(napi_env env, napi_status, void* data) {
  const std::unique_ptr<PermissionProbe> probe(static_cast<PermissionProbe*>(data));
  ResolveProbe(env, *probe);
  napi_delete_async_work(env, probe->work);
}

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
  auto probe = std::make_unique<PermissionProbe>();
  probe->globals = SharedGlobalObjects();
  napi_value promise = nullptr;
  // No promise, and nothing pending, when the environment is going away: no probe for nobody.
  if (napi_create_promise(env, &probe->deferred, &promise) != napi_ok) return env.Null();
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "generic", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, RunProbe, SettleProbe, probe.get(), &probe->work) != napi_ok) {
    ResolveProbe(env, *probe);  // a probe that cannot run has no verdict
    return Napi::Value(env, promise);
  }
  if (napi_queue_async_work(env, probe->work) != napi_ok) {
    napi_delete_async_work(env, probe->work);
    ResolveProbe(env, *probe);
    return Napi::Value(env, promise);
  }
  probe.release();  // SettleProbe frees it
  return Napi::Value(env, promise);
}

}  // namespace norva_capture
