// Exposes the Linux error helpers to node tests; built once per node-addon-api error mode.
#include <napi.h>

#include <stdexcept>

#include "NorvaErrorHelpers.h"
#include "NorvaExportGuard.h"
#include "NorvaFileLogger.h"

using namespace norva_meetings;

namespace {

// Reads argument i as a UTF-8 string; As<Napi::String> expects the caller to pass a string in that
// position.
std::string arg(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::String>().Utf8Value(); }

Napi::Value InitLogging(const Napi::CallbackInfo& info) {
  // Sets up file logging under the folder given as the first argument, with a 1048576-byte
  // rotation threshold and true as the last argument, and installs the returned reporter as the
  // module's reporter for the report helpers.
  setModuleReporter(logging_init("", "", arg(info, 0), "norva_probe", 1048576, "", false, "test", true));
  return info.Env().Undefined();
}

Napi::Value LogToConsole(const Napi::CallbackInfo& info) {
  LogToConsoleError(info.Env(), arg(info, 0));
  return info.Env().Undefined();
}

Napi::Value ReportMessage(const Napi::CallbackInfo& info) {
  ReportErrorMessage(info.Env(), arg(info, 0), arg(info, 1));
  return info.Env().Undefined();
}

Napi::Value ReportException(const Napi::CallbackInfo& info) {
  try {
    // Throws and catches a real std::runtime_error, so ReportError receives an exception object
    // whose message is the second argument.
    throw std::runtime_error(arg(info, 1));
  } catch (const std::exception& e) {
    ReportError(info.Env(), arg(info, 0), e);
  }
  return info.Env().Undefined();
}

Napi::Value ThrowTypeError(const Napi::CallbackInfo& info) {
  ThrowAndReportTypeError(info.Env(), arg(info, 0), arg(info, 1));
  return info.Env().Null();
}

// guarded(kind, throws, [leavePending]): an export behind the guard whose body throws "std" (a
// std::runtime_error "boom"), "unknown" (an int) or nothing ("none", returning "done"); with
// leavePending the body first leaves a JavaScript RangeError "pending" behind.
Napi::Value Guarded(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string kind = arg(info, 0);
  const std::string throws = arg(info, 1);
  // The third argument is optional; when it is absent, leavePending is false.
  const bool leavePending = info.Length() > 2 && info[2].ToBoolean().Value();
  // "console", "report" and "initializer" map to their own kinds, and any other string, "fixed"
  // included, maps to ReportAndThrow; only "fixed" also fills the last field with a fixed message,
  // and every other kind passes nullptr there.
  const ExportFailure failure{kind == "console"       ? ExportFailure::Kind::ConsoleOnly
                              : kind == "report"      ? ExportFailure::Kind::ReportOnly
                              : kind == "initializer" ? ExportFailure::Kind::Throw
                                                      : ExportFailure::Kind::ReportAndThrow,
                              "Probe::Guarded", "Unknown error", "Unknown error in Probe::Guarded",
                              kind == "fixed" ? "Unexpected exception in the probe" : nullptr};
  // The failure description and env.Null() go to guardExport together with the body, which runs
  // inside the guard.
  return guardExport(env, failure, env.Null(), [&]() -> Napi::Value {
    // The RangeError is thrown before any C++ exception, so a case that sets both shows what the
    // guard does when a JavaScript exception is already pending.
    if (leavePending) Napi::RangeError::New(env, "pending").ThrowAsJavaScriptException();
    if (throws == "std") throw std::runtime_error("boom");
    if (throws == "unknown") throw 42;
    return Napi::String::New(env, "done");
  });
}

// These export names are what the node tests call; each one maps to one wrapper above.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("guarded", Napi::Function::New(env, Guarded));
  exports.Set("init", Napi::Function::New(env, InitLogging));
  exports.Set("logToConsoleError", Napi::Function::New(env, LogToConsole));
  exports.Set("reportErrorMessage", Napi::Function::New(env, ReportMessage));
  exports.Set("reportError", Napi::Function::New(env, ReportException));
  exports.Set("throwAndReportTypeError", Napi::Function::New(env, ThrowTypeError));
  return exports;
}

}  // namespace

NODE_API_MODULE(NODE_GYP_MODULE_NAME, Init)
