// Node-API addon: 80-bin log-mel filter-bank features of 16 kHz mono audio.

#include <napi.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "knf/online-feature.h"
#include "log_mel.h"

namespace {

Napi::Value fail(Napi::Error error) {
  error.ThrowAsJavaScriptException();
  return error.Env().Null();
}

Napi::Value Melfeat(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsTypedArray() ||
      info[0].As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
    return fail(Napi::TypeError::New(env, "Float32Array expected"));
  }
  Napi::Float32Array samples = info[0].As<Napi::Float32Array>();
  const size_t count = samples.ElementLength();
  const float* data = samples.Data();
  // The filter bank counts samples in a signed 32-bit integer.
  if (count > static_cast<size_t>(INT32_MAX)) {
    return fail(Napi::RangeError::New(
        env, "Float32Array too long: " + std::to_string(count) + " samples, at most " + std::to_string(INT32_MAX)));
  }
  const int64_t bad = melfeat::findNonFiniteSample(data, count);
  if (bad >= 0) {
    return fail(Napi::RangeError::New(
        env, "Float32Array sample " + std::to_string(bad) + " is " + (std::isnan(data[bad]) ? "NaN" : "infinite")));
  }

  // Out of memory is the only way the filter bank can fail here; it must not unwind
  // into the host.
  try {
    knf::OnlineGenericBaseFeature<knf::FbankComputer> fbank(melfeat::featureOptions());
    fbank.AcceptWaveform(melfeat::kSampleRate, data, static_cast<int32_t>(count));
    const int32_t frames = fbank.NumFramesReady();
    const int32_t dim = fbank.Dim();

    Napi::Float32Array features = Napi::Float32Array::New(env, static_cast<size_t>(frames) * dim);
    // A failed allocation, or an environment that is going away (a terminated worker): nothing to fill.
    if (env.IsExceptionPending() || features.IsEmpty()) return env.Null();
    float* out = features.Data();
    if (out == nullptr && frames > 0) return env.Null();
    for (int32_t f = 0; f < frames; ++f) {
      std::memcpy(out + static_cast<size_t>(f) * dim, fbank.GetFrame(f), sizeof(float) * dim);
    }

    Napi::Array dims = Napi::Array::New(env, 2);
    dims.Set(0u, Napi::Number::New(env, frames));
    dims.Set(1u, Napi::Number::New(env, dim));
    Napi::Object result = Napi::Object::New(env);
    result.Set("data", features);
    result.Set("dims", dims);
    if (env.IsExceptionPending()) return env.Null();
    return result;
  } catch (const std::exception& e) {
    return fail(Napi::Error::New(env, std::string("melfeat: ") + e.what()));
  }
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("melfeat", Napi::Function::New(env, Melfeat, "melfeat"));
  return exports;
}

}  // namespace

NODE_API_MODULE(melfeat, Init)
