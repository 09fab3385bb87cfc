#pragma once
// The mode-independent half of the Linux error helpers, on the C Node-API only. Addons include
// NorvaErrorHelpers.h instead.

#include <string>

#include <node_api.h>

#include "NorvaReporterSentry.h"

namespace norva_meetings {

namespace error_helpers_detail {

enum class OnNapiFailure { ClearException, LeavePending };

// Each returns false when a Node-API step failed; what is left pending then follows `onFailure`.
bool logToConsoleError(napi_env env, const std::string& message, OnNapiFailure onFailure);
// Console, log and reporter, for an already joined text.
void reportText(napi_env env, const std::string& text, OnNapiFailure onFailure);
// Throws a TypeError carrying `message`; on failure a JavaScript exception is pending.
bool throwTypeError(napi_env env, const std::string& message);

}  // namespace error_helpers_detail

}  // namespace norva_meetings
