#pragma once
// JavaScript class HCluster: Float32Array points in, average-linkage dendrogram and flat labels out.

#include <napi.h>

#include <vector>

namespace norva_hcluster {

class HCluster : public Napi::ObjectWrap<HCluster> {
 public:
  // What one environment (the main thread or a worker) keeps of the class: its constructor.
  struct EnvironmentData {
    Napi::FunctionReference constructor;
  };

  static Napi::Object Init(Napi::Env env, Napi::Object exports);
  explicit HCluster(const Napi::CallbackInfo& info);

  // Condensed Euclidean distances of all pairs i < j, row by row.
  std::vector<double> CreateDistanceMatrix() const;
  // -1 for vectors of different lengths (callers reject those first).
  static double CalculateDistance(const std::vector<double>& a, const std::vector<double>& b);

 private:
  Napi::Value Cluster(const Napi::CallbackInfo& info);
  Napi::Value cluster(const Napi::CallbackInfo& info);
  void readPoints(const Napi::CallbackInfo& info);

  std::vector<std::vector<double>> points_;
};

}  // namespace norva_hcluster
