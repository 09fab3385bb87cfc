#pragma once
// Power spectra of several real frames at once. Frame k of a batch lives in lane k of
// every array ([bin][lane] layout), so each butterfly is a plain loop over lanes that
// the compiler turns into vector instructions.

#include <cstdint>
#include <vector>

namespace knf {

class BatchedPowerSpectrum {
 public:
  static constexpr int32_t kLanes = 8;

  // n: FFT length, a power of two of at least 4.
  explicit BatchedPowerSpectrum(int32_t n);

  int32_t Size() const { return n_; }

  // Takes count (<= kLanes) real frames of n samples each; afterwards Power() holds
  // |X[k]|^2 for k = 0 .. n/2 at [k * kLanes + lane]. Unused lanes hold zeros.
  void Compute(int32_t count, const float* const* frames);
  const float* Power() const { return power_.data(); }

 private:
  void LoadPacked(int32_t count, const float* const* frames);
  void ComplexFft();
  void Untangle();

  int32_t n_;
  int32_t half_;                    // length of the packed complex transform
  std::vector<int32_t> bitrev_;     // half_ entries
  std::vector<float> cos_, sin_;    // e^{-2 pi i j / half_}, j < half_ / 2
  std::vector<float> ucos_, usin_;  // e^{-2 pi i k / n}, k <= half_
  std::vector<float> re_, im_;      // half_ * kLanes
  std::vector<float> power_;        // (half_ + 1) * kLanes
};

}  // namespace knf
