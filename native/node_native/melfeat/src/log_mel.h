#pragma once
// What the feature addon asks of the filter bank: its fixed options and input checks.

#include <cstddef>
#include <cstdint>

#include "knf/feature-fbank.h"

namespace melfeat {

constexpr float kSampleRate = 16000.0f;

knf::FbankOptions featureOptions();

// Index of the first NaN or infinite sample, or -1 when all are finite.
int64_t findNonFiniteSample(const float* samples, size_t count);

}  // namespace melfeat
