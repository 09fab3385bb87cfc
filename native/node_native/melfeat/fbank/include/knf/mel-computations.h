#pragma once
// Kaldi's triangular mel filter bank over the FFT bins.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "knf/feature-window.h"

namespace knf {

struct MelBanksOptions {
  int32_t num_bins = 25;
  float low_freq = 20.0f;
  float high_freq = 0.0f;  // <= 0: offset from the Nyquist frequency
  float vtln_low = 100.0f;
  float vtln_high = -500.0f;
  bool debug_mel = false;
  bool htk_mode = false;
  bool is_librosa = false;
  std::string norm = "slaney";
};

void ValidateMelOptions(const MelBanksOptions& opts);

inline float MelScale(float freq) { return 1127.0f * std::log(1.0f + freq / 700.0f); }

// Each bank's non-zero weights form one run of consecutive bins; keeping only that
// run makes the filter bank cost proportional to its support, not to bins x banks.
class MelBanks {
 public:
  MelBanks(const MelBanksOptions& opts, const FrameExtractionOptions& frame_opts);

  int32_t NumBins() const { return static_cast<int32_t>(offsets_.size()); }
  int32_t Offset(int32_t bank) const { return offsets_[bank]; }
  const std::vector<float>& Weights(int32_t bank) const { return weights_[bank]; }

 private:
  std::vector<int32_t> offsets_;
  std::vector<std::vector<float>> weights_;
};

}  // namespace knf
