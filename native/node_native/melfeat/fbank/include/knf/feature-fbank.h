#pragma once
// Log mel filter-bank features, Kaldi-compatible.

#include <cstdint>

#include "knf/batched-rfft.h"
#include "knf/feature-window.h"
#include "knf/mel-computations.h"

namespace knf {

struct FbankOptions {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts;
  bool use_energy = false;
  float energy_floor = 0.0f;
  bool raw_energy = true;
  bool htk_compat = false;
  bool use_log_fbank = true;
  bool use_power = true;
};

// Throws std::invalid_argument naming the first option this implementation does not compute.
void ValidateFbankOptions(const FbankOptions& opts);

class FbankComputer {
 public:
  using Options = FbankOptions;
  static constexpr int32_t kBatch = BatchedPowerSpectrum::kLanes;

  explicit FbankComputer(const FbankOptions& opts);

  int32_t Dim() const { return opts_.mel_opts.num_bins; }
  const FrameExtractionOptions& GetFrameOptions() const { return opts_.frame_opts; }

  // count (<= kBatch) processed frames of PaddedWindowSize() samples in, Dim() features
  // per frame out.
  void Compute(int32_t count, const float* const* windows, float* const* features);

 private:
  FbankOptions opts_;
  MelBanks mel_banks_;
  BatchedPowerSpectrum spectrum_;
};

}  // namespace knf
