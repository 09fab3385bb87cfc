#include "CaptureOptions.h"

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
  const Napi::Value outputDirectory = options.Get("outputDirectory");
  if (env.IsExceptionPending()) return std::nullopt;
  const Napi::Value chunkLengthMs = options.Get("chunkLengthMs");
  if (env.IsExceptionPending()) return std::nullopt;
  if (!outputDirectory.IsString() || !chunkLengthMs.IsNumber()) {
    return Fail(Napi::TypeError::New(env, "outputDirectory (string) and chunkLengthMs (number) are required"));
  }
  CaptureOptions read;
  read.outputDirectory = outputDirectory.As<Napi::String>().Utf8Value();
  // Node-API's int32 conversion: truncated, NaN and infinities 0, wrapped beyond 32 bits.
  read.chunkLengthMs = chunkLengthMs.As<Napi::Number>().Int32Value();
  const Napi::Value deviceId = options.Get("deviceId");
  if (env.IsExceptionPending()) return std::nullopt;
  if (deviceId.IsString()) read.deviceId = deviceId.As<Napi::String>().Utf8Value();
  if (read.chunkLengthMs < 1) return Fail(Napi::RangeError::New(env, "chunkLengthMs must be > 0"));
  if (read.outputDirectory.empty()) return Fail(Napi::TypeError::New(env, "outputDirectory must not be empty"));
  read.callbacks = JsCallbackPoster::fromOptions(options, withPtsStats);
  if (!read.callbacks) return std::nullopt;
  return read;
}

}  // namespace norva_capture
