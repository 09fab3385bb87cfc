#include "HCluster.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <easylogging++.h>

#include "NorvaErrorHelpers.h"
#include "NorvaExportGuard.h"
#include "NumberArgs.h"
#include "OptionProperty.h"
#include "hclust_core.h"

using norva_meetings::ExportFailure;
using norva_meetings::OptionProperty;
using norva_meetings::ReadOptionProperty;
using norva_meetings::ReportErrorMessage;
using norva_meetings::SaturatedInt32;
using norva_meetings::ThrowAndReportTypeError;

namespace norva_hcluster {

namespace {

constexpr const char* kClusterPlace = "HCluster::Cluster";
constexpr const char* kConstructorPlace = "HCluster::HCluster";

// How `cluster` cuts the tree: by count when k != 0, else by height.
struct CutRequest {
  int32_t k = 0;
  uint32_t kUnsigned = 0;
  double height = 0;
};

template <typename T>
Napi::Array toArray(Napi::Env env, const std::vector<T>& values) {
  Napi::Array array = Napi::Array::New(env, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    array.Set(static_cast<uint32_t>(i), Napi::Number::New(env, static_cast<double>(values[i])));
  }
  return array;
}

// Reads and checks the options; on an argument error a TypeError is pending and false returned. A
// failed lookup (a getter that throws, an environment going away) gives up without a report.
bool readCutRequest(const Napi::CallbackInfo& info, CutRequest& request) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) {
    ThrowAndReportTypeError(env, kClusterPlace, "Options object required");
    return false;
  }
  Napi::Object options = info[0].As<Napi::Object>();
  const std::optional<OptionProperty> k = ReadOptionProperty(options, "k");
  if (!k) return false;
  if (k->present) {
    if (!k->value.IsNumber()) {
      ThrowAndReportTypeError(env, kClusterPlace, "'k' must be a number");
      return false;
    }
    // Beyond 32 bits k is held at the nearest end, where it still means "fewer than 2" or "more than
    // n": wrapped, 2^32 + 2 would cut into 2 clusters.
    request.k = SaturatedInt32(k->value.As<Napi::Number>().DoubleValue());
    request.kUnsigned = static_cast<uint32_t>(request.k);
  }
  const std::optional<OptionProperty> height = ReadOptionProperty(options, "height");
  if (!height) return false;
  if (!height->present) {
    if (request.k == 0) {
      ThrowAndReportTypeError(env, kClusterPlace, "Either 'k' or 'height' must be provided");
      return false;
    }
    return true;
  }
  if (!height->value.IsNumber()) {
    ThrowAndReportTypeError(env, kClusterPlace, "'height' must be a number");
    return false;
  }
  const double h = height->value.As<Napi::Number>().DoubleValue();
  if (request.k != 0) {
    if (h > 0) {
      ThrowAndReportTypeError(env, kClusterPlace, "Only one of 'k' or 'height' can be provided");
      return false;
    }
    request.height = h;  // zero, negative or NaN: ignored, the cut is by k
    return true;
  }
  // Without k only a positive height cuts; zero, a negative height and NaN are no height at all.
  if (!(h > 0)) {
    ThrowAndReportTypeError(env, kClusterPlace, "Either 'k' or 'height' must be provided");
    return false;
  }
  request.height = h;
  return true;
}

}  // namespace

Napi::Object HCluster::Init(Napi::Env env, Napi::Object exports) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportOnly, "HCluster::Init", "Unknown exception"};
  norva_meetings::guardCall(env, kFailure, [&] {
    Napi::Function cls = DefineClass(env, "HCluster", {InstanceMethod("cluster", &HCluster::Cluster)});
    // Kept with the environment and released with it: hosts load the addon in workers too.
    env.SetInstanceData(new EnvironmentData{Napi::Persistent(cls)});
    exports.Set("HCluster", cls);
  });
  return exports;
}

HCluster::HCluster(const Napi::CallbackInfo& info) : Napi::ObjectWrap<HCluster>(info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, kConstructorPlace, "Unknown exception",
                                      "Unknown error during HCluster construction",
                                      "Unexpected exception during HCluster construction"};
  if (!norva_meetings::guardCall(info.Env(), kFailure, [&] { readPoints(info); })) {
    points_.clear();
  }
}

void HCluster::readPoints(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray()) {
    ThrowAndReportTypeError(env, kConstructorPlace, "constructor expects an array as the first argument");
    return;
  }
  Napi::Array input = info[0].As<Napi::Array>();
  LOG(INFO) << "[Diarization] HCluster constructor: n=" << input.Length();
  // The length is read again for every element: a getter may change the array.
  for (uint32_t i = 0; i < input.Length(); ++i) {
    Napi::Value element = input.Get(i);
    // Empty, with nothing pending, when the environment is going away: nothing to report there.
    if (env.IsExceptionPending() || element.IsEmpty()) return;
    if (!element.IsTypedArray()) {
      ThrowAndReportTypeError(env, kConstructorPlace, "Expected input[" + std::to_string(i) + "] to be a Float32Array");
      return;
    }
    Napi::TypedArray typed = element.As<Napi::TypedArray>();
    if (typed.TypedArrayType() != napi_float32_array) {
      ThrowAndReportTypeError(
          env, kConstructorPlace,
          "Expected input[" + std::to_string(i) + "] to be specifically a Float32Array, not another typed array type");
      return;
    }
    Napi::Float32Array floats = element.As<Napi::Float32Array>();
    const float* data = floats.Data();
    points_.emplace_back(data, data + floats.ElementLength());
  }
}

double HCluster::CalculateDistance(const std::vector<double>& a, const std::vector<double>& b) {
  return hclust::euclideanDistance(a, b);
}

std::vector<double> HCluster::CreateDistanceMatrix() const { return hclust::condensedDistances(points_); }

Napi::Value HCluster::Cluster(const Napi::CallbackInfo& info) {
  static const ExportFailure kFailure{ExportFailure::Kind::ReportAndThrow, kClusterPlace, "Unknown exception",
                                      "Unknown error during clustering", "Unexpected exception during clustering"};
  Napi::Env env = info.Env();
  return norva_meetings::guardExport(env, kFailure, env.Undefined(), [&]() -> Napi::Value {
    try {
      return cluster(info);
    } catch (const hclust::nan_error&) {
      ReportErrorMessage(env, kClusterPlace, "nan_error");
      Napi::Error::New(env, "nan_error exception during clustering").ThrowAsJavaScriptException();
    } catch (const hclust::fenv_error&) {
      ReportErrorMessage(env, kClusterPlace, "fenv_error");
      Napi::Error::New(env, "fenv_error exception during clustering").ThrowAsJavaScriptException();
    }
    return env.Undefined();
  });
}

Napi::Value HCluster::cluster(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CutRequest request;
  // A throwing getter or proxy on the options also ends the call with null.
  if (!readCutRequest(info, request) || env.IsExceptionPending()) return env.Null();
  const size_t n = points_.size();
  if (n < 2) {
    ThrowAndReportTypeError(env, kClusterPlace, "Need at least 2 points for clustering");
    return env.Null();
  }
  // Mixed lengths would have no distance; a made-up one would yield a wrong grouping.
  for (const auto& point : points_) {
    if (point.size() != points_[0].size()) {
      ThrowAndReportTypeError(env, kClusterPlace, "All points must have the same length");
      return env.Null();
    }
  }

  LOG(INFO) << "[Diarization] HCluster::Cluster start: n=" << n << ", k=" << request.kUnsigned
            << ", height=" << request.height;
  std::vector<double> distances = CreateDistanceMatrix();
  LOG(INFO) << "[Diarization] Distance matrix created";

  std::vector<int> merge(2 * (n - 1), 0);
  std::vector<double> height(n - 1, 0.0);
  std::vector<int> labels(n, 0);
  hclust::hclust_fast(static_cast<int>(n), distances.data(), hclust::kMethodAverage, merge.data(), height.data());
  LOG(INFO) << "[Diarization] hclust_fast completed";

  if (request.k != 0) {
    hclust::cutree_k(static_cast<int>(n), merge.data(), request.k, labels.data());
  } else {
    hclust::cutree_cdist(static_cast<int>(n), merge.data(), height.data(), request.height, labels.data());
  }

  Napi::Object result = Napi::Object::New(env);
  result.Set("merge", toArray(env, merge));
  result.Set("height", toArray(env, height));
  result.Set("labels", toArray(env, labels));
  LOG(INFO) << "[Diarization] HCluster::Cluster completed";
  return result;
}

}  // namespace norva_hcluster
