// The output addon: speaker clustering for the desktop application.
#include <napi.h>

#include <string>

#include "HCluster.h"
#include "NorvaErrorHelpers.h"
#include "NorvaFileLogger.h"
#include "NorvaModuleArgs.h"

using namespace norva_meetings;

namespace {

// Built-in error-reporting DSN, set at build time (empty by default; the Linux reporter sends nothing).
const std::string SENTRY_DSN = NORVA_SENTRY_DSN;

constexpr const char* kLogName = "norva_hcluster";
constexpr uintmax_t kLogMaxSize = 1048576;

Napi::Value InitializeModule(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  try {
    const auto args = ReadModuleArgs(info);
    if (!args) return env.Null();
    g_reporter = logging_init(SENTRY_DSN, args->userEmail, args->filesPath, kLogName, kLogMaxSize, args->moduleDir,
                              args->logToStdout, args->appVersion, args->disableSentry);
    if (g_reporter) return Napi::Boolean::New(env, true);
    Napi::TypeError::New(env, "Failed to initialize logging in hcluster").ThrowAsJavaScriptException();
  } catch (const std::exception& e) {
    LogToConsoleError(env, e.what());
  } catch (...) {
    LogToConsoleError(env, "Unknown error in InitializeModule");
  }
  return env.Null();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  HCluster::Init(env, exports);
  exports.Set("initializeModule", Napi::Function::New(env, InitializeModule, "initializeModule"));
  return exports;
}

}  // namespace

NODE_API_MODULE(output, Init)
