/*
 * Fixes the filter-bank configuration the feature addon uses and scans input for NaN or infinite
 * samples before feature extraction.
 */
#include "log_mel.h"

#include <cmath>

namespace melfeat {

// The checked frame and mel values are the single configuration ValidateFrameOptions and
// ValidateMelOptions accept; changing one of them makes those checks throw.
knf::FbankOptions featureOptions() {
  knf::FbankOptions opts;
  knf::FrameExtractionOptions& frame = opts.frame_opts;
  frame.samp_freq = kSampleRate;
  frame.frame_shift_ms = 10.0f;
  frame.frame_length_ms = 25.0f;
  frame.dither = 0.0f;
  frame.preemph_coeff = 0.97f;
  frame.remove_dc_offset = true;
  frame.window_type = "hamming";
  frame.round_to_power_of_two = true;
  frame.blackman_coeff = 0.42f;
  frame.snip_edges = true;

  knf::MelBanksOptions& mel = opts.mel_opts;
  mel.num_bins = 80;
  mel.low_freq = 20.0f;
  mel.high_freq = 0.0f;
  mel.vtln_low = 100.0f;
  mel.vtln_high = -500.0f;
  mel.debug_mel = false;
  mel.htk_mode = false;
  mel.is_librosa = false;
  mel.norm = "slaney";

  opts.use_energy = false;
  opts.energy_floor = 0.0f;
  opts.raw_energy = true;
  opts.htk_compat = false;
  opts.use_log_fbank = true;
  opts.use_power = true;
  return opts;
}

int64_t findNonFiniteSample(const float* samples, size_t count) {
  // x * 0 is 0 for finite x and NaN otherwise; summing whole blocks lane by lane keeps
  // the common all-finite case a vectorised pass, and only a bad block is searched.
  constexpr size_t kLanes = 16;
  constexpr size_t kBlock = 4096;
  for (size_t start = 0; start < count; start += kBlock) {
    // The last block stops at count: 5000 samples give blocks [0, 4096) and [4096, 5000).
    const size_t end = count - start < kBlock ? count : start + kBlock;
    float probe[kLanes] = {};
    size_t i = start;
    for (; i + kLanes <= end; i += kLanes) {
      for (size_t l = 0; l < kLanes; ++l) probe[l] += samples[i + l] * 0.0f;
    }
    bool bad = false;
    // The block's tail after its last whole group of 16 is tested directly; a bad block is then
    // rescanned from its start so the lowest bad index is returned.
    for (; i < end; ++i) bad |= !std::isfinite(samples[i]);
    for (size_t l = 0; l < kLanes; ++l) bad |= probe[l] != 0.0f;  // NaN != 0
    if (!bad) continue;
    for (i = start; i < end; ++i) {
      if (!std::isfinite(samples[i])) return static_cast<int64_t>(i);
    }
  }
  // Also the result for zero samples.
  return -1;
}

}  // namespace melfeat
