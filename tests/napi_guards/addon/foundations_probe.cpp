// Test-only addon: runs the macOS start-up order and exposes guarded exports and the test hooks, so
// the guards, reports and hooks can be checked under Node before the real addons exist.
#include <napi.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ModuleRuntime.h"
#include "easylogging++.h"
#include "napi_guard.h"
#include "string_utils.h"
#include "test_hooks.h"

// Defines easylogging++'s storage for this addon binary.
INITIALIZE_EASYLOGGINGPP

namespace {

using norva_meetings::ModuleRuntime;
using norva_meetings::ModuleStartOptions;
using norva_meetings::stringToWstring;
using norva_meetings::wstringToString;

// Checks the whole argument shape before reading any of it. Five arguments are required and a
// sixth may be a boolean or undefined. For example, ("a", "b", "c", true, "1.0") passes and leaves
// disableSentry false. On a bad shape it sets a pending TypeError and returns undefined.
Napi::Value Initialize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const bool shapeOk = info.Length() >= 5 && info[0].IsString() && info[1].IsString() && info[2].IsString() &&
                       info[3].IsBoolean() && info[4].IsString() &&
                       (info.Length() < 6 || info[5].IsBoolean() || info[5].IsUndefined());
  if (!shapeOk) {
    napi_throw_type_error(env, nullptr,
                          "Expected (filesPath: string, userEmail: string, moduleDir: string, logToStdout: boolean, "
                          "appVersion: string, disableSentry?: boolean)");
    return env.Undefined();
  }
  ModuleStartOptions options;
  // filesPath and userEmail are converted to wide strings, while moduleDir and appVersion stay
  // UTF-8.
  options.filesPath = stringToWstring(info[0].As<Napi::String>().Utf8Value());
  options.userEmail = stringToWstring(info[1].As<Napi::String>().Utf8Value());
  options.moduleDir = info[2].As<Napi::String>().Utf8Value();
  options.logToStdout = info[3].As<Napi::Boolean>().Value();
  options.appVersion = info[4].As<Napi::String>().Utf8Value();
  // Only an explicit boolean true disables it; an absent or undefined sixth argument gives false.
  options.disableSentry = info.Length() >= 6 && info[5].IsBoolean() && info[5].As<Napi::Boolean>().Value();
  options.logTag = "probe";
  // A non-null message means initialisation failed; it becomes a pending JavaScript Error.
  if (const char* error = ModuleRuntime::instance().initialize(options)) {
    napi_throw_error(env, nullptr, error);
    return env.Undefined();
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value Uninitialize(const Napi::CallbackInfo& info) {
  // Reports true whatever uninitialize did.
  ModuleRuntime::instance().uninitialize(nullptr);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value Globals(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  norva_meetings::GlobalObjects* globals = ModuleRuntime::instance().globals();
  // Returns null while the runtime has no globals.
  if (globals == nullptr) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("hasReporter", globals->reporter != nullptr);
  // The null check comes first, so isSetup is only called on an existing reporter.
  out.Set("reporterSetup", globals->reporter != nullptr && globals->reporter->isSetup());
  out.Set("environment", globals->environment);
  out.Set("workPath", wstringToString(globals->workPath));
  return out;
}

// Builds a chain of depth + 1 exceptions. Each level catches the inner exception and rethrows a
// runtime_error that wraps it. For example, depth 3 gives level 3 → level 2 → level 1 → root
// cause.
[[noreturn]] void ThrowNested(int depth) {
  if (depth == 0) throw std::runtime_error("root cause");
  try {
    ThrowNested(depth - 1);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("level " + std::to_string(depth)));
  }
}

// Raises the exception named by `kind`; some kinds leave JavaScript exceptions instead.
Napi::Value ThrowKind(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::string kind = info[0].As<Napi::String>().Utf8Value();
  if (kind == "runtime") throw std::runtime_error("boom");
  if (kind == "int") throw 7;
  if (kind == "system") throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  if (kind == "fs2") {
    // Carries an error code and two paths besides its message.
    throw std::filesystem::filesystem_error("copy failed", "/from/Jos\xC3\xA9", "/to/b",
                                            std::make_error_code(std::errc::permission_denied));
  }
  // Depth 3 gives four exceptions in the chain, and depth 9 gives ten.
  if (kind == "nested3") ThrowNested(3);
  if (kind == "nested9") ThrowNested(9);
  if (kind == "nestedUnknown") {
    try {
      // The innermost cause is an int, not a std::exception.
      throw 5;
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  }
  if (kind == "pendingThenNative") {
    // Call back into JavaScript through the C interface and ignore its failure: the JavaScript
    // exception stays pending while a native one follows.
    napi_value result = nullptr;
    // Calls info[1] with the global object as receiver and no arguments, and discards the returned
    // status.
    napi_call_function(env, env.Global(), info[1], 0, nullptr, &result);
    throw std::runtime_error("native after pending");
  }
  if (kind == "jsOnly") {
    napi_throw_error(env, nullptr, "plain JavaScript failure");
    return env.Undefined();
  }
  if (kind == "napiFailure") {
    // With C++ exceptions on, a failed Node-API call arrives here as a Napi::Error.
    return Napi::String::New(env, info[1].As<Napi::String>().Utf8Value());
  }
  // Any kind not matched above returns this string.
  return Napi::String::New(env, "no throw");
}

// Wraps each export in a guard. If one wrap comes back empty, registration stops and exports
// returns with only the entries set so far; the test hooks are also skipped. For example, if
// wrapping "globals" fails, only initialize and uninitialize are exported.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  const struct {
    const char* name;
    Napi::Value (*fn)(const Napi::CallbackInfo&);
  } exportsTable[] = {
      {"initialize", Initialize}, {"uninitialize", Uninitialize}, {"globals", Globals}, {"throwKind", ThrowKind}};
  for (const auto& e : exportsTable) {
    const Napi::Function fn = norva_napi::GuardedFn(env, e.name, e.fn);
    if (fn.IsEmpty()) return exports;
    exports.Set(e.name, fn);
  }
  norva_napi::test_hooks::Register(env, exports);
  return exports;
}

}  // namespace

// Registers Init as the entry point of the addon named mac_foundations_probe.
NODE_API_MODULE(mac_foundations_probe, Init)
