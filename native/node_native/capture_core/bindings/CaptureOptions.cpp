#include "CaptureOptions.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "NumberArgs.h"
#include "PathArgs.h"

namespace norva_capture {

namespace {

std::nullopt_t Fail(Napi::Error error) {
  error.ThrowAsJavaScriptException();
  return std::nullopt;
}

}  // namespace

std::optional<CaptureOptions> ReadCaptureOptions(const Napi::CallbackInfo& info, bool withPtsStats) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
    return Fail(Napi::TypeError::New(env, "Expected ({ outputDirectory, chunkLengthMs, [deviceId], [on*] })"));
  }
  const Napi::Object options = info[0].As<Napi::Object>();
  // A lookup that fails leaves the value empty: its getter threw (the exception is pending), or the
  // environment is going away and nothing can run there any more.
  const Napi::Value outputDirectory = options.Get("outputDirectory");
  if (env.IsExceptionPending() || outputDirectory.IsEmpty()) return std::nullopt;
  const Napi::Value chunkLengthMs = options.Get("chunkLengthMs");
  if (env.IsExceptionPending() || chunkLengthMs.IsEmpty()) return std::nullopt;
  if (!outputDirectory.IsString() || !chunkLengthMs.IsNumber()) {
    return Fail(Napi::TypeError::New(env, "outputDirectory (string) and chunkLengthMs (number) are required"));
  }
  CaptureOptions read;
  read.outputDirectory = outputDirectory.As<Napi::String>().Utf8Value();
  // Truncated as Node-API's int32 conversion does (NaN and infinities 0), but never wrapped: a
  // length beyond 32 bits would otherwise come out as a small one.
  const double length = chunkLengthMs.As<Napi::Number>().DoubleValue();
  read.chunkLengthMs = norva_meetings::SaturatedInt32(length);
  const Napi::Value deviceId = options.Get("deviceId");
  if (env.IsExceptionPending() || deviceId.IsEmpty()) return std::nullopt;
  if (deviceId.IsString()) read.deviceId = deviceId.As<Napi::String>().Utf8Value();
  // Too large is told first: Infinity converts to 0 above, yet is no length below 1.
  if (std::trunc(length) > std::numeric_limits<int32_t>::max()) {
    return Fail(Napi::RangeError::New(env, "chunkLengthMs must be at most 2147483647"));
  }
  if (read.chunkLengthMs < 1) return Fail(Napi::RangeError::New(env, "chunkLengthMs must be > 0"));
  if (read.outputDirectory.empty()) return Fail(Napi::TypeError::New(env, "outputDirectory must not be empty"));
  if (!norva_meetings::CheckPathArgument(env, read.outputDirectory, "options.outputDirectory")) return std::nullopt;
  read.callbacks = JsCallbackPoster::fromOptions(options, withPtsStats);
  if (!read.callbacks) return std::nullopt;
  return read;
}

}  // namespace norva_capture
