// The output addon: speaker clustering for the desktop application.
#include <napi.h>

#include <string>

#include "HCluster.h"
#include "NorvaErrorHelpers.h"
#include "NorvaFileLogger.h"

using namespace norva_meetings;

namespace {

// Built-in error-reporting DSN, set at build time (empty by default; the Linux reporter sends nothing).
const std::string SENTRY_DSN = NORVA_SENTRY_DSN;

constexpr const char* kLogName = "norva_hcluster";
constexpr uintmax_t kLogMaxSize = 1048576;

Napi::Value InitializeModule(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 5 || !info[0].IsString() || !info[1].IsString() || !info[2].IsString() ||
        !info[3].IsBoolean() || !info[4].IsString()) {
        Napi::TypeError::New(env, "Expected (filesPath: string, userEmail: string, moduleDir: string, "
                                  "logToStdout: boolean, appVersion: string, [disableSentry: boolean])")
            .ThrowAsJavaScriptException();
        return env.Null();
    }
    try {
        const std::string filesPath = info[0].As<Napi::String>().Utf8Value();
        const std::string userEmail = info[1].As<Napi::String>().Utf8Value();
        const std::string moduleDir = info[2].As<Napi::String>().Utf8Value();
        const bool logToStdout = info[3].As<Napi::Boolean>().Value();
        const std::string appVersion = info[4].As<Napi::String>().Utf8Value();
        const bool disableSentry = info.Length() >= 6 && info[5].IsBoolean() && info[5].As<Napi::Boolean>().Value();

        g_reporter = logging_init(SENTRY_DSN, userEmail, filesPath, kLogName, kLogMaxSize, moduleDir, logToStdout,
                                  appVersion, disableSentry);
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

} // namespace

NODE_API_MODULE(output, Init)
