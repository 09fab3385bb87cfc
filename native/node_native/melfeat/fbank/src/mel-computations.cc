/*
 * Checks mel filter-bank options against the one supported setting and builds triangular filters
 * over FFT bins: for each bank, the first bin it covers and the weights of its run of bins. The
 * bin count and spacing come from the frame options' padded window size and sampling rate, so the
 * banks fit only spectra framed with those same options.
 */
#include "knf/mel-computations.h"

#include <sstream>
#include <stdexcept>

namespace knf {
namespace {

// Equality is exact: any other value throws invalid_argument naming the field, so 20.5 for
// low_freq is refused.
template <class T>
void Require(const char* field, const T& value, const T& supported) {
  if (value == supported) return;
  std::ostringstream msg;
  msg << "knf::MelBanksOptions: " << field << " = " << value << " is not supported (supported: " << supported << ")";
  throw std::invalid_argument(msg.str());
}

}  // namespace

void ValidateMelOptions(const MelBanksOptions& opts) {
  Require("num_bins", opts.num_bins, 80);
  Require("low_freq", opts.low_freq, 20.0f);
  Require("high_freq", opts.high_freq, 0.0f);
  Require("htk_mode", opts.htk_mode, false);
  Require("is_librosa", opts.is_librosa, false);
  // vtln_low/vtln_high only matter with a warp factor other than 1, which this
  // implementation never applies; norm only applies to the librosa banks; debug_mel
  // only prints.
}

MelBanks::MelBanks(const MelBanksOptions& opts, const FrameExtractionOptions& frame_opts) {
  const int32_t num_banks = opts.num_bins;
  const int32_t padded = frame_opts.PaddedWindowSize();
  const int32_t num_fft_bins = padded / 2;
  const float sample_freq = frame_opts.samp_freq;
  const float nyquist = 0.5f * sample_freq;
  const float low_freq = opts.low_freq;
  // A non-positive high_freq counts down from Nyquist: 0 gives 8000 Hz at 16 kHz, and -400 gives
  // 7600 Hz.
  const float high_freq = opts.high_freq > 0.0f ? opts.high_freq : nyquist + opts.high_freq;
  if (num_banks < 3 || low_freq < 0.0f || low_freq >= nyquist || high_freq <= low_freq || high_freq > nyquist) {
    throw std::invalid_argument("knf::MelBanks: bad frequency range or bank count");
  }
  const float fft_bin_width = sample_freq / padded;
  const float mel_low = MelScale(low_freq);
  const float mel_high = MelScale(high_freq);
  // num_banks + 1 equal mel steps give num_banks overlapping triangles; bank b rises from step b,
  // peaks at b + 1 and falls to b + 2.
  const float mel_delta = (mel_high - mel_low) / (num_banks + 1);

  offsets_.resize(num_banks);
  weights_.resize(num_banks);
  for (int32_t bank = 0; bank < num_banks; ++bank) {
    const float left = mel_low + bank * mel_delta;
    const float center = mel_low + (bank + 1) * mel_delta;
    const float right = mel_low + (bank + 2) * mel_delta;
    int32_t first = -1;
    std::vector<float>& weights = weights_[bank];
    // Only bins 0 to padded/2 - 1 are tried, so the Nyquist bin is never weighted; 512 padded
    // samples at 16 kHz give 256 bins 31.25 Hz apart.
    for (int32_t i = 0; i < num_fft_bins; ++i) {
      const float mel = MelScale(fft_bin_width * i);
      if (mel > left && mel < right) {
        const float weight = mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        if (first < 0) first = i;
        // The mel scale is monotonic, so the bins inside (left, right) are contiguous.
        weights.push_back(weight);
      }
    }
    // A bank that covers no bin gets offset 0 and no weights.
    offsets_[bank] = first < 0 ? 0 : first;
  }
}

}  // namespace knf
