/*
 * Binds the ScreenshotCore JavaScript class to a native engine held through a weak pointer. Init
 * stores the class constructor in the environment's instance data, and NewInstance builds objects
 * from it and attaches an engine. Every method runs inside norva_napi::RunGuarded and reaches the
 * engine only under EngineMutex. WithEngine runs the engine call under the lock and reports
 * whether an initialized engine existed. JavaScript values are built only after the lock is
 * released. Capture reads its options between two such locked calls, so option getters never run
 * while the lock is held.
 */
#include "ScreenshotCoreWrapper.h"

#include <string>

#include "ConfigParsers.h"
#include "napi_guard.h"

namespace norva_screenshot {

namespace {

// Per-environment instance data. The persistent reference keeps the constructor alive for
// NewInstance after Init has returned.
struct AddonData {
  Napi::FunctionReference constructor;
};

// Leaves the error pending and returns undefined. Callers return this value straight from their
// guarded lambda.
Napi::Value NotInitialized(Napi::Env env) {
  Napi::Error::New(env, "ScreenshotCore not initialized").ThrowAsJavaScriptException();
  return env.Undefined();
}

// jpegData is copied into a new Buffer, so the object does not depend on `result` outliving it.
// The 64-bit timestamp becomes a double, which is exact up to 2^53 ms.
Napi::Object ResultToJS(Napi::Env env, const CaptureResult& result) {
  Napi::Object out = Napi::Object::New(env);
  out.Set("jpegData", Napi::Buffer<uint8_t>::Copy(env, result.jpegData.data(), result.jpegData.size()));
  out.Set("width", Napi::Number::New(env, result.width));
  out.Set("height", Napi::Number::New(env, result.height));
  out.Set("captureTimestampMs", Napi::Number::New(env, static_cast<double>(result.captureTimestampMs)));
  out.Set("pixelHash", Napi::String::New(env, result.pixelHash));
  return out;
}

}  // namespace

std::mutex& EngineMutex() {
  // Never deleted, so no static destructor runs for it, and it can still be locked while the
  // process exits.
  static std::mutex* mutex = new std::mutex;  // used until the process ends
  return *mutex;
}

void ScreenshotCoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor =
      DefineClass(env, "ScreenshotCore",
                  {
                      InstanceMethod<&ScreenshotCoreWrapper::ListWindows>("listWindows"),
                      InstanceMethod<&ScreenshotCoreWrapper::ListMonitors>("listMonitors"),
                      InstanceMethod<&ScreenshotCoreWrapper::Capture>("capture"),
                      InstanceMethod<&ScreenshotCoreWrapper::HasPermission>("hasPermission"),
                      InstanceMethod<&ScreenshotCoreWrapper::RequestPermission>("requestPermission"),
                      InstanceMethod<&ScreenshotCoreWrapper::IsInitialized>("isInitialized"),
                  });
  // Empty, with nothing pending, when the environment is already going away.
  if (env.IsExceptionPending() || constructor.IsEmpty()) return;
  // Ownership passes to the environment. Without a finalizer argument, SetInstanceData uses
  // node-addon-api's default one, which deletes `data` when the environment is torn down.
  auto* data = new AddonData{Napi::Persistent(constructor)};
  env.SetInstanceData<AddonData>(data);
  exports.Set("ScreenshotCore", constructor);
}

Napi::Object ScreenshotCoreWrapper::NewInstance(Napi::Env env, const std::shared_ptr<ScreenshotCore>& engine) {
  // Null when Init did not run in this environment or returned early.
  AddonData* data = env.GetInstanceData<AddonData>();
  if (data == nullptr) {
    Napi::Error::New(env, "ScreenshotCore class is not defined").ThrowAsJavaScriptException();
    return Napi::Object();
  }
  // In an environment that is going away (a worker terminated meanwhile) construction fails with
  // nothing pending: the object is then empty, or has no native side. Nothing is left to bind.
  Napi::Object object = data->constructor.New({});
  if (env.IsExceptionPending() || object.IsEmpty()) return Napi::Object();
  ScreenshotCoreWrapper* wrapper = Unwrap(object);
  if (wrapper == nullptr) return Napi::Object();
  // Only a weak reference is stored, so the JavaScript object never extends the engine's life.
  wrapper->SetEngine(engine);
  return object;
}

Napi::Object ScreenshotCoreWrapper::SourceToJS(Napi::Env env, const CaptureSource& source) {
  Napi::Object out = Napi::Object::New(env);
  // Ids are 64-bit, so they are sent as decimal strings, the form ParseSourceId reads back for
  // config.sourceId.
  out.Set("id", Napi::String::New(env, std::to_string(source.id)));
  out.Set("type", Napi::String::New(env, source.type == SourceType::Window ? "window" : "monitor"));
  out.Set("name", Napi::String::New(env, source.name));
  out.Set("appName", Napi::String::New(env, source.appName));
  Napi::Object bounds = Napi::Object::New(env);
  bounds.Set("x", Napi::Number::New(env, source.x));
  bounds.Set("y", Napi::Number::New(env, source.y));
  bounds.Set("width", Napi::Number::New(env, source.width));
  bounds.Set("height", Napi::Number::New(env, source.height));
  out.Set("bounds", bounds);
  out.Set("monitorId", Napi::String::New(env, std::to_string(source.monitorId)));
  out.Set("isOnScreen", Napi::Boolean::New(env, source.isOnScreen));
  out.Set("isMinimized", Napi::Boolean::New(env, source.isMinimized));
  return out;
}

ScreenshotCoreWrapper::ScreenshotCoreWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<ScreenshotCoreWrapper>(info) {}

void ScreenshotCoreWrapper::SetEngine(const std::shared_ptr<ScreenshotCore>& engine) { engine_ = engine; }

std::shared_ptr<ScreenshotCore> ScreenshotCoreWrapper::InitializedEngine() const {
  std::shared_ptr<ScreenshotCore> engine = engine_.lock();
  return engine && engine->IsInitialized() ? engine : nullptr;
}

bool ScreenshotCoreWrapper::WithEngine(const std::function<void(ScreenshotCore&)>& call) const {
  std::lock_guard lock(EngineMutex());
  const std::shared_ptr<ScreenshotCore> engine = InitializedEngine();
  if (engine == nullptr) return false;
  // `call` runs with the lock held. std::mutex is not recursive, so a call that re-entered
  // WithEngine or any locking method on the same thread would deadlock.
  call(*engine);
  return true;
}

Napi::Value ScreenshotCoreWrapper::ListSources(const Napi::CallbackInfo& info, const char* name, bool windows) {
  const Napi::Env env = info.Env();
  return norva_napi::RunGuarded(env, name, [&]() -> Napi::Value {
    std::vector<CaptureSource> sources;
    // Only the copy of the records happens under the lock. They are converted after WithEngine
    // returns.
    const bool ran =
        WithEngine([&](ScreenshotCore& engine) { sources = windows ? engine.ListWindows() : engine.ListMonitors(); });
    if (!ran) return NotInitialized(env);
    Napi::Array out = Napi::Array::New(env, sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
      out.Set(static_cast<uint32_t>(i), SourceToJS(env, sources[i]));
      // Stops at the first failed Set or object creation, so no more JavaScript work is attempted
      // with an exception pending.
      if (env.IsExceptionPending()) return env.Undefined();
    }
    return out;
  });
}

Napi::Value ScreenshotCoreWrapper::ListWindows(const Napi::CallbackInfo& info) {
  return ListSources(info, "listWindows", true);
}

Napi::Value ScreenshotCoreWrapper::ListMonitors(const Napi::CallbackInfo& info) {
  return ListSources(info, "listMonitors", false);
}

Napi::Value ScreenshotCoreWrapper::Capture(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return norva_napi::RunGuarded(env, "capture", [&]() -> Napi::Value {
    // An empty call that only tests for an initialized engine, so a missing engine is reported
    // before argument errors. The second WithEngine checks again, because the engine can vanish in
    // between.
    if (!WithEngine([](ScreenshotCore&) {})) return NotInitialized(env);
    // Functions are objects too, so a function is accepted as the options holder.
    if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
      Napi::TypeError::New(env, "Expected (config: object)").ThrowAsJavaScriptException();
      return env.Undefined();
    }
    // Option getters are JavaScript, free to call back into this module: read without the lock.
    CaptureConfig config;
    if (!ParseCaptureConfig(env, info[0].As<Napi::Object>(), config)) return env.Undefined();
    // A getter may have stopped or replaced the engine in the meantime.
    CaptureResult result;
    if (!WithEngine([&](ScreenshotCore& engine) { result = engine.Capture(config); })) return NotInitialized(env);
    return ResultToJS(env, result);
  });
}

Napi::Value ScreenshotCoreWrapper::HasPermission(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return norva_napi::RunGuarded(env, "hasPermission", [&]() -> Napi::Value {
    std::lock_guard lock(EngineMutex());
    // Unlike the other methods, this needs only a live engine, not an initialized one. With no
    // engine it answers false.
    const std::shared_ptr<ScreenshotCore> engine = engine_.lock();
    return Napi::Boolean::New(env, engine && engine->HasScreenCapturePermission());
  });
}

Napi::Value ScreenshotCoreWrapper::RequestPermission(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return norva_napi::RunGuarded(env, "requestPermission", [&]() -> Napi::Value {
    std::lock_guard lock(EngineMutex());
    // Does nothing without a live engine, and returns undefined either way.
    if (const std::shared_ptr<ScreenshotCore> engine = engine_.lock()) engine->RequestScreenCapturePermission();
    return env.Undefined();
  });
}

Napi::Value ScreenshotCoreWrapper::IsInitialized(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return norva_napi::RunGuarded(env, "isInitialized", [&]() -> Napi::Value {
    std::lock_guard lock(EngineMutex());
    return Napi::Boolean::New(env, InitializedEngine() != nullptr);
  });
}

}  // namespace norva_screenshot
