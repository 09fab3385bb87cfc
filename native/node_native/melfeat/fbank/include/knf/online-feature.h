#pragma once
// A feature stream: takes audio in pieces and keeps every frame it has computed.

#include <cstdint>
#include <memory>
#include <vector>

#include "knf/feature-fbank.h"
#include "knf/feature-window.h"

namespace knf {

template <class C>
class OnlineGenericBaseFeature {
 public:
  explicit OnlineGenericBaseFeature(const typename C::Options& opts);

  // Appends samples and computes every frame they complete. Throws
  // std::invalid_argument on a sampling rate other than the options' one or a
  // negative count.
  void AcceptWaveform(float sampling_rate, const float* waveform, int32_t n);

  int32_t NumFramesReady() const { return num_frames_; }

  // Dim() values; valid until this object is destroyed. Throws std::out_of_range.
  const float* GetFrame(int32_t frame) const;

  int32_t Dim() const { return computer_.Dim(); }

 private:
  static constexpr int32_t kFramesPerBlock = 1024;

  // Computes frames [from, to); buffer[0] is the sample at remainder_offset_.
  void ComputeFrames(const float* buffer, int32_t from, int32_t to);
  float* NewFrame();

  C computer_;
  FeatureWindowFunction window_;
  // Samples from the start of the next frame on; empty until a call leaves some.
  std::vector<float> remainder_;
  int64_t remainder_offset_ = 0;  // stream position of remainder_[0]
  int32_t num_frames_ = 0;
  // Fixed-size blocks so frame pointers stay valid as the stream grows.
  std::vector<std::unique_ptr<float[]>> blocks_;
  std::vector<float> scratch_;  // kBatch padded windows
};

extern template class OnlineGenericBaseFeature<FbankComputer>;

using OnlineFbank = OnlineGenericBaseFeature<FbankComputer>;

}  // namespace knf
