#pragma once
// One guard for the exports of the Linux addons: a native exception that leaves an export's body is
// reported, and what JavaScript then sees is the export's own text. Inline, so that it compiles in
// each addon's own node-addon-api error mode.

#include <exception>
#include <string>
#include <type_traits>

#include <napi.h>

#include "NorvaErrorHelpers.h"

namespace norva_meetings {

// What an export does with a native exception that reaches its guard.
struct ExportFailure {
  enum class Kind {
    ReportAndThrow,  // console, log and reporter ("<context>: <text>"), then a JavaScript Error
    ReportOnly,      // console, log and reporter only (finalizers, class set-up)
    ConsoleOnly,     // the text alone on the host's console
    Throw,           // a JavaScript Error "<context>: <text>" and nothing else (initializers: the log
                     // they set up may be what failed)
  };
  Kind kind;
  const char* context;                  // the failing operation, e.g. "WhisperWrapper::LoadModel"
  const char* unknownMessage;           // reported for an exception that is no std::exception
  const char* unknownError = nullptr;   // the Error's text for it (ReportAndThrow)
  const char* standardError = nullptr;  // the Error's text for a std::exception; null: its what()
};

namespace export_guard_detail {

// A JavaScript exception already pending stays: throwing over it would end the host.
inline void throwError(Napi::Env env, const char* text) {
  if (text != nullptr && !env.IsExceptionPending()) {
    Napi::Error::New(env, text).ThrowAsJavaScriptException();
  }
}

// Call inside a catch block: handles the exception being caught.
inline void handleCurrentException(Napi::Env env, const ExportFailure& failure) noexcept {
  using Kind = ExportFailure::Kind;
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      if (failure.kind == Kind::Throw) {
        throwError(env, (std::string(failure.context) + ": " + e.what()).c_str());
        return;
      }
      if (failure.kind == Kind::ConsoleOnly) {
        LogToConsoleError(env, e.what());
        return;
      }
      ReportError(env, failure.context, e);
      if (failure.kind == Kind::ReportAndThrow) {
        throwError(env, failure.standardError != nullptr ? failure.standardError : e.what());
      }
    } catch (...) {
      if (failure.kind == Kind::Throw) {
        throwError(env, (std::string(failure.context) + ": " + failure.unknownMessage).c_str());
        return;
      }
      if (failure.kind == Kind::ConsoleOnly) {
        LogToConsoleError(env, failure.unknownMessage);
        return;
      }
      ReportErrorMessage(env, failure.context, failure.unknownMessage);
      if (failure.kind == Kind::ReportAndThrow) {
        throwError(env, failure.unknownError);
      }
    }
  } catch (...) {
    // Reporting failed too (a Node-API call in the handler); nothing more can be said.
  }
}

}  // namespace export_guard_detail

// Runs an export's body: its result, or `failed` after a native exception left it.
template <typename Body>
Napi::Value guardExport(Napi::Env env, const ExportFailure& failure, Napi::Value failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    export_guard_detail::handleCurrentException(env, failure);
  }
  return failed;
}

// The same for a body without a result (constructors, finalizers). True when it returned normally.
template <typename Body>
bool guardCall(Napi::Env env, const ExportFailure& failure, Body&& body) noexcept {
  static_assert(std::is_void_v<decltype(body())>);
  try {
    body();
    return true;
  } catch (...) {
    export_guard_detail::handleCurrentException(env, failure);
  }
  return false;
}

}  // namespace norva_meetings
