/*
 * Implements the C Node-API half of the addons' error helpers: printing a message through the
 * host's console.error, sending an already joined text to the console, the log and the module
 * reporter, and throwing a TypeError. Every failed Node-API step goes through settleFailure. It
 * makes sure a JavaScript exception describes the failure, then clears that exception or leaves it
 * pending, as the caller's mode asks.
 */
#include "NorvaErrorReporting.h"

#include <easylogging++.h>

namespace norva_meetings::error_helpers_detail {

namespace {

// After a failed step: make sure a JavaScript exception describes it (as node-addon-api does when
// its C++ exceptions are off), then keep it or clear it.
void settleFailure(napi_env env, OnNapiFailure onFailure) {
  // Read the failed step's error first: every later Node-API call resets it.
  const napi_extended_error_info* info = nullptr;
  napi_get_last_error_info(env, &info);
  const std::string text =
      (info != nullptr && info->error_message != nullptr) ? info->error_message : "Error in native callback";
  // An exception that the failing step already left pending is kept, and it is the one cleared or
  // left pending below.
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) {
    napi_throw_error(env, nullptr, text.c_str());
  }
  if (onFailure == OnNapiFailure::ClearException) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

bool printToConsole(napi_env env, const std::string& message) {
  napi_value global, console, error, text, result;
  // The && chain stops at the first failing step, so a missing console or console.error yields
  // false without any call being made.
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "console", &console) == napi_ok &&
         napi_get_named_property(env, console, "error", &error) == napi_ok &&
         napi_create_string_utf8(env, message.data(), message.size(), &text) == napi_ok &&
         napi_call_function(env, console, error, 1, &text, &result) == napi_ok;
}

}  // namespace

bool logToConsoleError(napi_env env, const std::string& message, OnNapiFailure onFailure) {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    settleFailure(env, onFailure);
    return false;
  }
  const bool printed = printToConsole(env, message);
  if (!printed) {
    settleFailure(env, onFailure);
  }
  // The scope is closed on both paths, so handles made while printing are released even after a
  // failure.
  napi_close_handle_scope(env, scope);
  return printed;
}

void reportText(napi_env env, const std::string& text, OnNapiFailure onFailure) {
  // The console result is ignored: the log line and the reporter capture still happen when
  // printing failed.
  logToConsoleError(env, text, onFailure);
  LOG(ERROR) << text;
  // The reporter stays empty until an initializer sets one, and then the capture is skipped.
  if (auto reporter = moduleReporter()) {
    reporter->captureException(text);
  }
}

bool throwTypeError(napi_env env, const std::string& message) {
  napi_value text, error;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_type_error(env, nullptr, text, &error) != napi_ok || napi_throw(env, error) != napi_ok) {
    settleFailure(env, OnNapiFailure::LeavePending);
    return false;
  }
  return true;
}

}  // namespace norva_meetings::error_helpers_detail
