#include "JsCallbackPoster.h"

#include <string>
#include <variant>

namespace norva_capture {

namespace {

using Arguments = std::vector<CallbackArgument>;

napi_value toJs(napi_env env, const CallbackArgument& argument) {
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

// On the JavaScript thread: function(...arguments) with `undefined` as `this`. Without an
// environment the function is being torn down and the call only frees its values.
void callJs(napi_env env, napi_value function, void*, void* data) {
  std::unique_ptr<Arguments> arguments(static_cast<Arguments*>(data));
  if (env == nullptr || function == nullptr) return;
  std::vector<napi_value> values;
  values.reserve(arguments->size());
  for (const CallbackArgument& argument : *arguments) values.push_back(toJs(env, argument));
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  // An exception the function throws is the host's to report as uncaught.
  napi_call_function(env, undefined, function, values.size(), values.data(), nullptr);
}

}  // namespace

std::shared_ptr<JsCallbackPoster> JsCallbackPoster::fromOptions(Napi::Object options, bool withPtsStats) {
  const Napi::Env env = options.Env();
  std::shared_ptr<JsCallbackPoster> poster(new JsCallbackPoster);
  for (size_t i = 0; i < kCaptureCallbackCount; ++i) {
    const auto callback = static_cast<CaptureCallback>(i);
    if (callback == CaptureCallback::onPtsStats && !withPtsStats) continue;
    const char* name = captureCallbackName(callback);
    const Napi::Value value = options.Get(name);
    // A failed lookup (a getter that throws): the functions made so far go with the poster.
    if (env.IsExceptionPending()) return nullptr;
    if (!value.IsFunction()) continue;
    poster->functions[i] = ThreadSafeJsFunction::create(env, value, name, callJs);
    if (!poster->functions[i]) return nullptr;
  }
  return poster;
}

JsCallbackPoster::~JsCallbackPoster() {
  for (auto& function : functions) function.reset();
}

bool JsCallbackPoster::has(CaptureCallback callback) const {
  return functions[static_cast<size_t>(callback)] != nullptr;
}

bool JsCallbackPoster::post(CaptureCallback callback, std::vector<CallbackArgument> arguments) {
  ThreadSafeJsFunction* function = functions[static_cast<size_t>(callback)].get();
  if (function == nullptr) return false;
  auto* data = new Arguments(std::move(arguments));
  if (function->call(data, napi_tsfn_nonblocking)) return true;
  delete data;
  return false;
}

}  // namespace norva_capture
