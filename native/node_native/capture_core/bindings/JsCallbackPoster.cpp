#include "JsCallbackPoster.h"

#include <array>
#include <string>
#include <variant>

namespace norva_capture {

namespace {

// The given functions, held by reference until the queue goes (on the JavaScript thread).
struct Functions {
  std::array<napi_ref, kCaptureCallbackCount> references{};
};

void FreeFunctions(napi_env env, void* context) {
  auto* functions = static_cast<Functions*>(context);
  for (napi_ref reference : functions->references) {
    if (reference != nullptr && env != nullptr) napi_delete_reference(env, reference);
  }
  delete functions;
}

struct Call {
  CaptureCallback callback;
  std::vector<CallbackArgument> arguments;
};

napi_value ToJs(napi_env env, const CallbackArgument& argument) {
  napi_value value = nullptr;
  if (const auto* text = std::get_if<std::string>(&argument)) {
    napi_create_string_utf8(env, text->data(), text->size(), &value);
  } else if (const auto* number = std::get_if<double>(&argument)) {
    napi_create_double(env, *number, &value);
  } else {
    napi_get_boolean(env, std::get<bool>(argument), &value);
  }
  return value;
}

// On the JavaScript thread: the named function(...arguments) with `undefined` as `this`. Without
// an environment the queue is being torn down and the call only frees its values.
void CallJs(napi_env env, napi_value, void* context, void* data) {
  const std::unique_ptr<Call> call(static_cast<Call*>(data));
  if (env == nullptr || context == nullptr) return;
  const napi_ref reference = static_cast<Functions*>(context)->references[static_cast<size_t>(call->callback)];
  napi_value function = nullptr;
  if (reference == nullptr || napi_get_reference_value(env, reference, &function) != napi_ok || function == nullptr) {
    return;
  }
  std::vector<napi_value> values;
  values.reserve(call->arguments.size());
  for (const CallbackArgument& argument : call->arguments) {
    napi_value value = ToJs(env, argument);
    if (value == nullptr) return;  // a value that cannot be made: the call is dropped
    values.push_back(value);
  }
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  // An exception the function throws is the host's to report as uncaught.
  napi_call_function(env, undefined, function, values.size(), values.data(), nullptr);
}

}  // namespace

std::shared_ptr<JsCallbackPoster> JsCallbackPoster::fromOptions(Napi::Object options, bool withPtsStats) {
  const Napi::Env env = options.Env();
  auto functions = std::make_unique<Functions>();
  std::shared_ptr<JsCallbackPoster> poster(new JsCallbackPoster);
  bool any = false;
  for (size_t i = 0; i < kCaptureCallbackCount; ++i) {
    const auto callback = static_cast<CaptureCallback>(i);
    if (callback == CaptureCallback::onPtsStats && !withPtsStats) continue;
    const Napi::Value value = options.Get(captureCallbackName(callback));
    // Empty when the lookup failed, also where nothing is pending: the environment is going away.
    if (env.IsExceptionPending() || value.IsEmpty() ||
        (value.IsFunction() && napi_create_reference(env, value, 1, &functions->references[i]) != napi_ok)) {
      // A failed lookup (a getter that throws): the references taken so far go again.
      FreeFunctions(env, functions.release());
      return nullptr;
    }
    poster->given[i] = value.IsFunction();
    any = any || poster->given[i];
  }
  if (!any) {
    FreeFunctions(env, functions.release());
    return poster;
  }
  poster->queue =
      ThreadSafeJsFunction::create(env, nullptr, "CaptureCallbacks", CallJs, functions.release(), FreeFunctions);
  if (!poster->queue) return nullptr;
  return poster;
}

bool JsCallbackPoster::has(CaptureCallback callback) const { return given[static_cast<size_t>(callback)]; }

bool JsCallbackPoster::post(CaptureCallback callback, std::vector<CallbackArgument> arguments) {
  if (!queue || !has(callback)) return false;
  auto* call = new Call{callback, std::move(arguments)};
  if (queue->call(call, napi_tsfn_nonblocking)) return true;
  delete call;
  return false;
}

}  // namespace norva_capture
