#pragma once
// How the Linux addons report a failure: the host's console.error, an Error line in the log and the
// reporter (g_reporter), all with the text "<context>: <message>".
//
// The addons build node-addon-api in different error modes. The library does the work with the C
// Node-API; these inline wrappers are compiled in the including addon's mode and decide what a
// failing Node-API step becomes:
//  - with C++ exceptions (whisper): a failure while printing is dropped; a TypeError that cannot be
//    thrown becomes a Napi::Error carrying the pending JavaScript exception;
//  - without (output): the failing step's JavaScript exception is left pending.

#include <exception>
#include <string>

#include <napi.h>

#include "NorvaErrorReporting.h"

namespace norva_meetings {

namespace error_helpers_detail {

inline OnNapiFailure addonMode() {
#ifdef NODE_ADDON_API_CPP_EXCEPTIONS
  return OnNapiFailure::ClearException;
#else
  return OnNapiFailure::LeavePending;
#endif
}

}  // namespace error_helpers_detail

inline void LogToConsoleError(Napi::Env env, const std::string& message) {
  error_helpers_detail::logToConsoleError(env, message, error_helpers_detail::addonMode());
}

inline void ReportErrorMessage(Napi::Env env, const std::string& context, const std::string& message) {
  error_helpers_detail::reportText(env, context + ": " + message, error_helpers_detail::addonMode());
}

inline void ReportError(Napi::Env env, const std::string& context, const std::exception& e) {
  error_helpers_detail::reportText(env, context + ": " + e.what(), error_helpers_detail::addonMode());
}

// Reports "<context>: <message>", then leaves a pending TypeError carrying `message` alone.
inline void ThrowAndReportTypeError(Napi::Env env, const std::string& context, const std::string& message) {
  error_helpers_detail::reportText(env, context + ": " + message, error_helpers_detail::addonMode());
  if (!error_helpers_detail::throwTypeError(env, message)) {
#ifdef NODE_ADDON_API_CPP_EXCEPTIONS
    throw Napi::Error::New(env);
#endif
  }
}

}  // namespace norva_meetings
