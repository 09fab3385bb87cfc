#pragma once
// Framing and per-frame signal conditioning of Kaldi's feature pipeline.

#include <cstdint>
#include <string>
#include <vector>

namespace knf {

struct FrameExtractionOptions {
  float samp_freq = 16000.0f;
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  float dither = 1.0f;
  float preemph_coeff = 0.97f;
  bool remove_dc_offset = true;
  std::string window_type = "povey";
  bool round_to_power_of_two = true;
  float blackman_coeff = 0.42f;
  bool snip_edges = true;

  int32_t WindowShift() const;
  int32_t WindowSize() const;
  int32_t PaddedWindowSize() const;
};

// Throws std::invalid_argument for values this implementation does not compute.
void ValidateFrameOptions(const FrameExtractionOptions& opts);

// Frames that fit in num_samples samples (snip_edges: only complete frames).
int32_t NumFrames(int64_t num_samples, const FrameExtractionOptions& opts);

// First sample of a frame.
int64_t FirstSampleOfFrame(int32_t frame, const FrameExtractionOptions& opts);

class FeatureWindowFunction {
 public:
  explicit FeatureWindowFunction(const FrameExtractionOptions& opts);
  const float* data() const { return window_.data(); }
  int32_t size() const { return static_cast<int32_t>(window_.size()); }

 private:
  std::vector<float> window_;
};

// Turns frame_length raw samples into the padded, windowed frame the FFT takes:
// DC removal, pre-emphasis, window, zero padding up to PaddedWindowSize().
void ProcessWindow(const FrameExtractionOptions& opts, const FeatureWindowFunction& window, const float* samples,
                   float* padded_out);

}  // namespace knf
