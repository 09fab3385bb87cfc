// The JavaScript class ScreenshotCore: checks arguments, calls the module's engine and turns its
// records into JavaScript values.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <mutex>

#include "ScreenshotCore.h"

namespace norva_screenshot {

// Held for every call into an engine and while the module replaces or stops its engine, so that
// no environment's thread finds its engine stopped or destroyed in the middle of a call.
std::mutex& EngineMutex();

class ScreenshotCoreWrapper : public Napi::ObjectWrap<ScreenshotCoreWrapper> {
 public:
  // Defines the class, keeps its constructor in the environment's instance data and sets
  // exports.ScreenshotCore.
  static void Init(Napi::Env env, Napi::Object exports);
  // A new object bound to `engine`; empty when the environment is going away.
  static Napi::Object NewInstance(Napi::Env env, const std::shared_ptr<ScreenshotCore>& engine);
  static Napi::Object SourceToJS(Napi::Env env, const CaptureSource& source);

  // `new ScreenshotCore()` from JavaScript: no engine.
  explicit ScreenshotCoreWrapper(const Napi::CallbackInfo& info);

  void SetEngine(const std::shared_ptr<ScreenshotCore>& engine);

 private:
  Napi::Value ListWindows(const Napi::CallbackInfo& info);
  Napi::Value ListMonitors(const Napi::CallbackInfo& info);
  Napi::Value Capture(const Napi::CallbackInfo& info);
  Napi::Value HasPermission(const Napi::CallbackInfo& info);
  Napi::Value RequestPermission(const Napi::CallbackInfo& info);
  Napi::Value IsInitialized(const Napi::CallbackInfo& info);

  // The engine while it lives and is initialized, else null; call under EngineMutex. An engine
  // that a later initializer or the uninitializer replaced is gone, and the object behaves as one
  // without an engine.
  std::shared_ptr<ScreenshotCore> InitializedEngine() const;
  // Runs `call` on the initialized engine under EngineMutex; false, without calling, when there is
  // none. JavaScript values are made after it returns: no lock is held while JavaScript runs.
  bool WithEngine(const std::function<void(ScreenshotCore&)>& call) const;
  Napi::Value ListSources(const Napi::CallbackInfo& info, const char* name, bool windows);

  std::weak_ptr<ScreenshotCore> engine_;
};

}  // namespace norva_screenshot
