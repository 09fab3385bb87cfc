// The output addon: speaker clustering for the desktop application.
#include <napi.h>

#include <mutex>

#include "HCluster.h"
#include "NorvaExportGuard.h"
#include "NorvaModuleLogging.h"

using namespace norva_meetings;

namespace {

Napi::Value InitializeModule(const Napi::CallbackInfo& info) {
  // A log that cannot be set up under filesPath is thrown, as the other addons' initializers do.
  static const ExportFailure kFailure{ExportFailure::Kind::Throw, "initializeModule", "unknown native exception"};
  Napi::Env env = info.Env();
  return guardExport(env, kFailure, env.Null(), [&]() -> Napi::Value {
    const auto args = ReadModuleArgs(info);
    if (!args) return env.Null();
    bool initialized = false;
    {
      // The main thread and workers may initialize at once: the reporter left in place is the one of
      // the last logging set-up.
      static std::mutex* setUpLock = new std::mutex;  // used until the process ends
      std::lock_guard<std::mutex> setUp(*setUpLock);
      if (auto reporter = initModuleLogging(*args, "norva_hcluster")) {
        setModuleReporter(std::move(reporter));
        initialized = true;
      }
    }
    if (initialized) return Napi::Boolean::New(env, true);
    Napi::TypeError::New(env, "Failed to initialize logging in hcluster").ThrowAsJavaScriptException();
    return env.Null();
  });
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  norva_hcluster::HCluster::Init(env, exports);
  exports.Set("initializeModule", Napi::Function::New(env, InitializeModule, "initializeModule"));
  return exports;
}

}  // namespace

NODE_API_MODULE(output, Init)
