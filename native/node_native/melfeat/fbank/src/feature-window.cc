#include "knf/feature-window.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "knf/simd-clones.h"

namespace knf {
namespace {

template <class T>
[[noreturn]] void Unsupported(const char* field, const T& value, const T& supported) {
  std::ostringstream msg;
  msg << "knf::FrameExtractionOptions: " << field << " = " << value << " is not supported (supported: " << supported
      << ")";
  throw std::invalid_argument(msg.str());
}

template <class T>
void Require(const char* field, const T& value, const T& supported) {
  if (!(value == supported)) Unsupported(field, value, supported);
}

int32_t RoundUpToPowerOfTwo(int32_t n) {
  int32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

int32_t FrameExtractionOptions::WindowShift() const { return static_cast<int32_t>(samp_freq * 0.001 * frame_shift_ms); }

int32_t FrameExtractionOptions::WindowSize() const { return static_cast<int32_t>(samp_freq * 0.001 * frame_length_ms); }

int32_t FrameExtractionOptions::PaddedWindowSize() const {
  const int32_t size = WindowSize();
  return round_to_power_of_two ? RoundUpToPowerOfTwo(size) : size;
}

// Only the configuration the feature addon uses is implemented; anything else would
// silently produce different features, so it is refused.
void ValidateFrameOptions(const FrameExtractionOptions& opts) {
  Require("samp_freq", opts.samp_freq, 16000.0f);
  Require("frame_shift_ms", opts.frame_shift_ms, 10.0f);
  Require("frame_length_ms", opts.frame_length_ms, 25.0f);
  Require("dither", opts.dither, 0.0f);
  Require("preemph_coeff", opts.preemph_coeff, 0.97f);
  Require("remove_dc_offset", opts.remove_dc_offset, true);
  Require("window_type", opts.window_type, std::string("hamming"));
  Require("round_to_power_of_two", opts.round_to_power_of_two, true);
  Require("snip_edges", opts.snip_edges, true);
  // blackman_coeff only shapes the Blackman window, which is not in use.
}

int32_t NumFrames(int64_t num_samples, const FrameExtractionOptions& opts) {
  const int64_t size = opts.WindowSize();
  const int64_t shift = opts.WindowShift();
  if (num_samples < size) return 0;
  const int64_t frames = 1 + (num_samples - size) / shift;
  if (frames > INT32_MAX) throw std::length_error("knf: too many frames for one stream");
  return static_cast<int32_t>(frames);
}

int64_t FirstSampleOfFrame(int32_t frame, const FrameExtractionOptions& opts) {
  return static_cast<int64_t>(frame) * opts.WindowShift();
}

FeatureWindowFunction::FeatureWindowFunction(const FrameExtractionOptions& opts) {
  const int32_t size = opts.WindowSize();
  window_.resize(size);
  // Symmetric Hamming window, computed in double as Kaldi does.
  const double a = 2.0 * M_PI / (size - 1);
  for (int32_t i = 0; i < size; ++i) window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(a * i));
}

KNF_VECTOR_CLONES void ProcessWindow(const FrameExtractionOptions& opts, const FeatureWindowFunction& window,
                                     const float* __restrict samples, float* __restrict padded_out) {
  const int32_t size = opts.WindowSize();
  const int32_t padded = opts.PaddedWindowSize();
  const float* w = window.data();
  const float c = opts.preemph_coeff;

  float mean = 0.0f;
  if (opts.remove_dc_offset) {
    // Partial sums in double: exact enough that the order does not matter, and
    // independent so the loop vectorises instead of waiting on one long chain.
    constexpr int32_t kParts = 8;
    double parts[kParts] = {};
    int32_t i = 0;
    for (; i + kParts <= size; i += kParts) {
      for (int32_t p = 0; p < kParts; ++p) parts[p] += samples[i + p];
    }
    double sum = 0.0;
    for (; i < size; ++i) sum += samples[i];
    for (double part : parts) sum += part;
    mean = static_cast<float>(sum / size);
  }
  // Pre-emphasis runs from the end so each sample sees its unmodified predecessor;
  // written as a map over the DC-free input it needs no ordering at all.
  padded_out[0] = ((samples[0] - mean) - c * (samples[0] - mean)) * w[0];
  for (int32_t i = 1; i < size; ++i) {
    const float cur = samples[i] - mean;
    const float prev = samples[i - 1] - mean;
    padded_out[i] = (cur - c * prev) * w[i];
  }
  for (int32_t i = size; i < padded; ++i) padded_out[i] = 0.0f;
}

}  // namespace knf
