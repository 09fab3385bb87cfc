// The screenshot addon: the class ScreenshotCore, initializeScreenshotCore and
// uninitializeScreenshotCore with the module-wide objects they make and free, and the test hooks.
#include <napi.h>

#include <memory>
#include <mutex>
#include <string>

#include "ModuleRuntime.h"
#include "PathArgs.h"
#include "ScreenshotCore.h"
#include "ScreenshotCoreWrapper.h"
#include "easylogging++.h"
#include "napi_guard.h"
#include "string_utils.h"
#include "test_hooks.h"

INITIALIZE_EASYLOGGINGPP

namespace norva_screenshot {

namespace {

using norva_meetings::IModuleInitHooks;
using norva_meetings::ModuleRuntime;
using norva_meetings::ReporterSentry;

// The module's one engine (guarded by EngineMutex). Never destroyed at exit: an engine still
// installed then would log from static destructors.
std::shared_ptr<ScreenshotCore>& ModuleEngine() {
  static auto* engine = new std::shared_ptr<ScreenshotCore>;
  return *engine;
}

// Initializers and uninitializers from the main thread and from workers run one at a time: each
// replaces the module-wide objects that the other is building on.
std::mutex& LifecycleMutex() {
  static auto* mutex = new std::mutex;  // used until the process ends
  return *mutex;
}

// The platform's hooks, writing this module's start line as soon as logging is set up (the
// reporter is made next).
class ScreenshotInitHooks : public IModuleInitHooks {
 public:
  explicit ScreenshotInitHooks(std::unique_ptr<IModuleInitHooks> platform) : platform_(std::move(platform)) {}

  static std::unique_ptr<IModuleInitHooks> Make() {
    std::unique_ptr<IModuleInitHooks> platform = norva_meetings::MakeModuleInitHooks();
    if (!platform) return nullptr;
    return std::make_unique<ScreenshotInitHooks>(std::move(platform));
  }
  // Set by the initializer just before the hooks are made, on the same thread.
  static std::string& StartLine() {
    thread_local std::string line;
    return line;
  }

  void beforeInit() override { platform_->beforeInit(); }
  std::unique_ptr<ReporterSentry> createReporter() override {
    LOG(INFO) << StartLine();
    return platform_->createReporter();
  }
  void afterReporterSetup(std::unique_ptr<ReporterSentry>& reporter) override {
    platform_->afterReporterSetup(reporter);
  }
  void beforeShutdown(std::unique_ptr<ReporterSentry>& reporter) override { platform_->beforeShutdown(reporter); }
  void afterShutdown() override { platform_->afterShutdown(); }

 private:
  std::unique_ptr<IModuleInitHooks> platform_;
};

Napi::Value InitializeScreenshotCore(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 3 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString()) {
    Napi::TypeError::New(env,
                         "Expected (filesPath: string, userEmail: string, moduleDir: string, [logToStdout: boolean], "
                         "[appVersion: string])")
        .ThrowAsJavaScriptException();
    return env.Null();
  }
  const std::string filesPath = info[0].As<Napi::String>().Utf8Value();
  const std::string userEmail = info[1].As<Napi::String>().Utf8Value();
  const std::string moduleDir = info[2].As<Napi::String>().Utf8Value();
  const bool logToStdout = !(info.Length() > 3 && info[3].IsBoolean()) || info[3].As<Napi::Boolean>().Value();
  const std::string appVersion =
      info.Length() > 4 && info[4].IsString() ? info[4].As<Napi::String>().Utf8Value() : "unknown";
  if (!norva_meetings::CheckPathArgument(env, filesPath, "filesPath") ||
      !norva_meetings::CheckPathArgument(env, moduleDir, "moduleDir")) {
    return env.Null();
  }

  norva_meetings::ModuleStartOptions options;
  options.filesPath = norva_meetings::stringToWstring(filesPath);
  options.userEmail = norva_meetings::stringToWstring(userEmail);
  options.moduleDir = moduleDir;
  options.logToStdout = logToStdout;
  options.appVersion = appVersion;
  options.logTag = "screenshot";
  // This module keeps no work path in its process objects.
  options.recordWorkPath = false;
  ScreenshotInitHooks::StartLine() = "Screenshot core initializing, filesPath=" + filesPath +
                                     ", moduleDir=" + moduleDir + ", appVersion=" + appVersion;

  std::shared_ptr<ScreenshotCore> engine;
  const char* error = nullptr;
  bool initialized = false;
  {
    // The process objects that the engine is given stay in place until it has them.
    std::lock_guard lifecycle(LifecycleMutex());
    error = ModuleRuntime::instance().initialize(options, ScreenshotInitHooks::Make);
    if (error == nullptr) {
      engine = std::make_shared<ScreenshotCore>();
      std::lock_guard lock(EngineMutex());
      ModuleEngine() = engine;  // an engine of an earlier call goes here
      const GlobalConfig config{filesPath, filesPath, "production", appVersion};
      initialized = engine->Initialize(config, ModuleRuntime::instance().globals());
    }
  }
  if (error != nullptr) {
    Napi::TypeError::New(env, error).ThrowAsJavaScriptException();
    return env.Null();
  }
  if (!initialized) {
    Napi::Error::New(env, "Failed to initialize ScreenshotCore").ThrowAsJavaScriptException();
    return env.Null();
  }
  LOG(INFO) << "Screenshot core initialized successfully";
  return ScreenshotCoreWrapper::NewInstance(env, engine);
}

Napi::Value UninitializeScreenshotCore(const Napi::CallbackInfo& info) {
  std::lock_guard lifecycle(LifecycleMutex());
  LOG(INFO) << "Screenshot core uninitializing";
  ModuleRuntime::instance().uninitialize([] {
    std::lock_guard lock(EngineMutex());
    if (std::shared_ptr<ScreenshotCore>& engine = ModuleEngine()) {
      engine->Uninitialize();
      engine.reset();
    }
  });
  LOG(INFO) << "Screenshot core uninitialized";
  return Napi::Boolean::New(info.Env(), true);
}

// Sets a guarded function on exports; a failure leaves its JavaScript error pending and the next
// export is still tried.
void ExportFunction(Napi::Env env, Napi::Object exports, const char* name,
                    Napi::Value (*fn)(const Napi::CallbackInfo&)) {
  const Napi::Function function = norva_napi::GuardedFn(env, name, fn);
  if (!function.IsEmpty()) exports.Set(name, function);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  ScreenshotCoreWrapper::Init(env, exports);
  ExportFunction(env, exports, "initializeScreenshotCore", InitializeScreenshotCore);
  norva_napi::test_hooks::Register(env, exports);
  ExportFunction(env, exports, "uninitializeScreenshotCore", UninitializeScreenshotCore);
  return exports;
}

}  // namespace

}  // namespace norva_screenshot

static Napi::Object InitScreenshotCore(Napi::Env env, Napi::Object exports) {
  return norva_screenshot::Init(env, exports);
}

NODE_API_MODULE(screenshot_core, InitScreenshotCore)
