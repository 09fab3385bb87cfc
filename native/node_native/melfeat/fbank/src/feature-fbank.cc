#include "knf/feature-fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "knf/simd-clones.h"

namespace knf {
namespace {

void Require(const char* field, bool value, bool supported) {
  if (value == supported) return;
  std::ostringstream msg;
  msg << "knf::FbankOptions: " << field << " = " << std::boolalpha << value
      << " is not supported (supported: " << supported << ")";
  throw std::invalid_argument(msg.str());
}

// acc += w * row on every lane; restrict lets the compiler vectorise the lane loop.
inline void AddWeighted(float* __restrict acc, const float* __restrict row, float w) {
  for (int32_t l = 0; l < FbankComputer::kBatch; ++l) acc[l] += w * row[l];
}

const FbankOptions& Validated(const FbankOptions& opts) {
  ValidateFbankOptions(opts);
  return opts;
}

}  // namespace

void ValidateFbankOptions(const FbankOptions& opts) {
  ValidateFrameOptions(opts.frame_opts);
  ValidateMelOptions(opts.mel_opts);
  Require("use_energy", opts.use_energy, false);
  Require("htk_compat", opts.htk_compat, false);
  Require("use_log_fbank", opts.use_log_fbank, true);
  Require("use_power", opts.use_power, true);
  // energy_floor and raw_energy only concern the energy term, which is off.
}

FbankComputer::FbankComputer(const FbankOptions& opts)
    : opts_(Validated(opts)),
      mel_banks_(opts_.mel_opts, opts_.frame_opts),
      spectrum_(opts_.frame_opts.PaddedWindowSize()) {}

KNF_VECTOR_CLONES void FbankComputer::Compute(int32_t count, const float* const* windows, float* const* features) {
  constexpr int32_t L = kBatch;
  spectrum_.Compute(count, windows);
  const float* power = spectrum_.Power();
  const int32_t num_banks = mel_banks_.NumBins();
  for (int32_t bank = 0; bank < num_banks; ++bank) {
    const std::vector<float>& weights = mel_banks_.Weights(bank);
    const float* p = power + static_cast<size_t>(mel_banks_.Offset(bank)) * L;
    float energy[L] = {};
    for (size_t i = 0; i < weights.size(); ++i) {
      AddWeighted(energy, p + i * L, weights[i]);
    }
    for (int32_t l = 0; l < count; ++l) {
      // Floor before the log so silent bins give log(FLT_EPSILON) instead of -inf. Samples near the
      // float range overflow the power spectrum to infinity, and infinities that meet to NaN; both
      // become the largest float (fmin drops a NaN), so finite input always gives finite features.
      features[l][bank] = std::log(std::max(std::fmin(energy[l], FLT_MAX), FLT_EPSILON));
    }
  }
}

}  // namespace knf
