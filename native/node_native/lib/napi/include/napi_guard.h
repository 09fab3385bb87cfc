// The JavaScript side of the boundary guards: every export runs inside RunGuarded, so that a native
// exception becomes a report plus a JavaScript Error "<export>: <message>" and never reaches Node.
//
// Header code: it is compiled into each addon with that addon's own node-addon-api exception mode.
#pragma once

#include <napi.h>

#include <exception>
#include <string>
#include <utility>

#include "boundary_guard.h"

namespace norva_napi {

namespace detail {

inline Napi::Value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return Napi::Value(env, value);
}

// Throws a plain Error through the C interface, which never throws natively. A JavaScript
// exception already pending stays as it is: throwing over it would abort the host.
inline void ThrowJsError(napi_env env, const std::string& message) noexcept {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || pending) return;
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return;
  if (napi_create_error(env, nullptr, text, &error) != napi_ok) return;
  napi_throw(env, error);
}

struct GuardedFnData {
  std::string name;
  Napi::Value (*fn)(const Napi::CallbackInfo&);
};

}  // namespace detail

template <typename Body>
Napi::Value RunGuarded(napi_env env, const char* boundary, Body&& body) noexcept {
  try {
    return body();
#ifdef NODE_ADDON_API_CPP_EXCEPTIONS
  } catch (const Napi::Error& jsError) {
    // A failed Node-API call: a JavaScript exception, not a native one. Hand it back unchanged.
    try {
      jsError.ThrowAsJavaScriptException();
    } catch (...) {
    }
#endif
  } catch (const std::exception& e) {
    ReportCaughtException(boundary, e);
    try {
      detail::ThrowJsError(env, std::string(boundary) + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
    ReportUnknownException(boundary);
    try {
      detail::ThrowJsError(env, std::string(boundary) + ": unknown native exception");
    } catch (...) {
    }
  }
  return detail::Undefined(env);
}

inline napi_value GuardedTrampoline(napi_env env, napi_callback_info cbinfo) {
  void* raw = nullptr;
  napi_get_cb_info(env, cbinfo, nullptr, nullptr, nullptr, &raw);
  auto* data = static_cast<detail::GuardedFnData*>(raw);
  if (data == nullptr) return nullptr;
  return RunGuarded(env, data->name.c_str(), [&]() -> Napi::Value {
    Napi::CallbackInfo info(env, cbinfo);
    return data->fn(info);
  });
}

// A JavaScript function named `name` that runs `fn` behind the guard. On failure an Error is left
// pending and the result is empty.
inline Napi::Function GuardedFn(Napi::Env env, const char* name, Napi::Value (*fn)(const Napi::CallbackInfo&)) {
  auto* data = new (std::nothrow) detail::GuardedFnData{name, fn};
  if (data == nullptr) {
    napi_throw_error(env, nullptr, "Failed to create a guarded function");
    return Napi::Function();
  }
  napi_value function = nullptr;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, GuardedTrampoline, data, &function) != napi_ok) {
    delete data;
    detail::ThrowJsError(env, std::string("Failed to create function ") + name);
    return Napi::Function();
  }
  const auto finalize = [](napi_env, void* finalizeData, void*) {
    delete static_cast<detail::GuardedFnData*>(finalizeData);
  };
  if (napi_add_finalizer(env, function, data, finalize, nullptr, nullptr) != napi_ok) {
    delete data;
    detail::ThrowJsError(env, std::string("Failed to attach the finalizer of ") + name);
    return Napi::Function();
  }
  return Napi::Function(env, function);
}

}  // namespace norva_napi
